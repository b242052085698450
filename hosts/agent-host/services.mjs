// What the person configures once for every conversation: model services
// and profiles, the web-search service, the runtime preference and the
// publishing connector. Keys never pass here: a staged credential arrives as
// the handle the native host resolves.
import { randomUUID } from 'node:crypto';

import { exclusive, noteHandle, sweepKeys } from './connector-keys.mjs';
import { commitMcpKey, deleteMcpServer, lookupMcpKey } from './mcp-tools.mjs';
import { desktopRequest, requireText } from './protocol.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { RUNTIME_PROVIDERS } from './runs.mjs';
import { CONNECTOR_REPLY_MS, PAGES_CONNECTOR, connectorOwner as askOwner } from './site-tools.mjs';
import {
  DISCOVERY_POLICIES, FOLDER_TOOLS, HostError, MODEL_SERVICES, SERVICE_PROBES, TABLE_TOOLS, TOOLS, isUuid,
} from './worker.mjs';

const SEARCH_PROVIDER = 'tavily';
const SEARCH_PROBE_QUERY = 'ostrel search check';
const RUNTIME_KEY = 'runtime.preference';
const USER_MCP_CONNECTOR = /^user\.mcp\.[0-9A-Fa-f]{16}\.connector$/;
// The connector a staged key is committed to, at the revision it was staged against.
const CONNECTOR_TARGET = recordTable(required('string', 'connectorId', 'expectedRevision'));

function serviceRecord(row) {
  return { serviceConfigId: row.id, modelServiceId: row.model_service_id, serviceRevision: String(row.revision),
    enabled: Boolean(row.enabled) };
}
function profileRecord(row) {
  return { profileId: row.id, serviceConfigId: row.service_config_id, modelId: row.model_id, mode: row.mode,
    revision: String(row.revision), lifecycle: row.lifecycle };
}
function searchRecord(row) {
  return { searchConfigId: row.id, providerId: row.provider_id, searchRevision: String(row.revision),
    enabled: Boolean(row.enabled) };
}
async function service(host, id) {
  const [row] = await host.query('service.get', [String(id)]);
  if (!row) throw new HostError('not_found');
  return row;
}
async function profile(host, id) {
  const [row] = await host.query('profile.get', [String(id)]);
  if (!row) throw new HostError('not_found');
  return row;
}

// The web-search configuration in use: the newest one.
export async function searchConfiguration(host) {
  const [row] = await host.query('search.list');
  return row ?? null;
}

async function searchConfig(host, id, expectedRevision) {
  const [row] = await host.query('search.get', [String(id)]);
  if (!row) throw new HostError('not_found');
  if (expectedRevision !== undefined && String(row.revision) !== expectedRevision) {
    throw new HostError('revision_conflict');
  }
  return row;
}

export async function runtimePreference(host) {
  const [row] = await host.query('preference.get', [RUNTIME_KEY]);
  return {
    preferredRuntimeProviderId: row && row.value !== '' ? row.value : null,
    revision: row ? String(row.revision) : '0',
    runtimeProviders: RUNTIME_PROVIDERS,
  };
}

// A batch whose statement names a revision that moved answers `code`.
const conflictAs = (code) => (error) => {
  throw error instanceof HostError && error.code !== 'revision_conflict' ? error : new HostError(code);
};

// The secret of a handle no model or search configuration uses any more
// leaves the keychain; a keychain failure leaves it where it was.
async function forgetUnused(host, handle) {
  if (!isUuid(handle)) return;
  try {
    if ((await host.query('search.list')).some((row) => row.credential_ref === handle)) return;
    for (const { id } of await host.query('service.list')) {
      const [row] = await host.query('service.get', [id]);
      if (row && row.credential_ref === handle) return;
    }
    await host.request('credential.remove', { handle });
  } catch {
    // The configuration changed as asked; only its old key stays behind.
  }
}

// The connector's state lives with the extension runtime; this host asks
// it through the desktop and never holds the connector's credential.
function connectorOwner(input, operation, extra = {}) {
  const connectorId = requireText(input, 'connectorId');
  // A user MCP server's connector is its saved server.
  if (operation === 'delete' && USER_MCP_CONNECTOR.test(connectorId)) {
    return deleteMcpServer(connectorId).then((deleted) => ({ deleted, connectorId }), unavailable);
  }
  if (connectorId !== PAGES_CONNECTOR) throw new HostError('not_found');
  return askOwner(operation, extra).catch(unavailable);
}

// Whether the owner still holds a noted key's handle.
async function heldByOwner(entry) {
  const receipt = { stageId: entry.stageId, credentialRef: entry.credentialRef };
  if (entry.kind === 'mcp') return (await lookupMcpKey(receipt)) !== null;
  return (await askOwner('lookup', receipt))?.committed === true;
}

// Deletes the keys no connector holds any more; a failure leaves them for
// the next time. A caller inside a reply's time waits at most `waitMs`; the
// sweep goes on after that.
const SWEEP_WAIT_MS = 10_000;
export function releaseKeys(host, waitMs = Infinity) {
  // A failed sweep leaves the keys held for the next one (see above).
  const sweep = exclusive(() => sweepKeys(host, heldByOwner)).catch(() => {});
  if (!Number.isFinite(waitMs)) return sweep;
  let timer;
  const bound = new Promise((resolve) => { timer = setTimeout(resolve, waitMs); });
  return Promise.race([sweep, bound]).finally(() => clearTimeout(timer));
}

// The owner's refusals the person can act on pass on; the rest is the
// owner being unreachable.
const OWNER_CODES = new Set(['not_found', 'revision_conflict', 'protocol_error']);
function unavailable(error) {
  throw error instanceof HostError && OWNER_CODES.has(error.code) ? error : new HostError('provider_unavailable');
}

// A staged connector credential, committed to the connector's owner. The
// stage is noted here first, so a lookup after a lost answer knows to ask
// the owner, and a stage never sent is known as not committed.
const stageKey = (stageId) => `connector.stage.${stageId}`;
const mcpStageKey = (stageId) => `mcp.stage.${stageId}`;

// The stage's note and the handle's place in the key ledger, in one batch.
async function noteStage(host, key, kind, receipt) {
  const [noted] = await host.query('preference.get', [key]);
  if (noted && noted.value !== receipt.credentialRef) throw new HostError('protocol_conflict');
  const statements = noted ? [] : [['preference.insert', [key, receipt.credentialRef], 1]];
  const ledger = await noteHandle(host, { kind, stageId: receipt.stageId, credentialRef: receipt.credentialRef });
  if (ledger) statements.push(ledger);
  if (statements.length > 0) await host.batch(statements);
}

async function commitConnector(host, staged, receipt) {
  const target = staged.target;
  const known = isRecord(CONNECTOR_TARGET, target);
  const mcp = known && USER_MCP_CONNECTOR.test(target.connectorId);
  if (!known || (target.connectorId !== PAGES_CONNECTOR && !mcp) || !isUuid(receipt.stageId)) {
    throw new HostError('protocol_error');
  }
  const configuration = await exclusive(async () => {
    if (mcp) {
      await noteStage(host, mcpStageKey(receipt.stageId), 'mcp', receipt);
      return commitMcpKey(target.connectorId, target.expectedRevision, receipt).catch(unavailable);
    }
    await noteStage(host, stageKey(receipt.stageId), 'pages', receipt);
    return askOwner('commit', {
      expectedRevision: target.expectedRevision, settings: target.settings, credentialRef: receipt.credentialRef,
      stageId: receipt.stageId,
    }).catch(unavailable);
  });
  // The key this one replaced is no longer the connector's.
  await releaseKeys(host, SWEEP_WAIT_MS);
  return { committed: true, credentialRef: receipt.credentialRef, configuration };
}

async function lookupConnector(host, receipt) {
  const [mcp] = await host.query('preference.get', [mcpStageKey(receipt.stageId)]);
  if (mcp && mcp.value === receipt.credentialRef) return lookupMcpKey(receipt).catch(unavailable);
  const [noted] = await host.query('preference.get', [stageKey(receipt.stageId)]);
  if (!noted || noted.value !== receipt.credentialRef) return null;
  const found = await askOwner('lookup', { stageId: receipt.stageId, credentialRef: receipt.credentialRef })
    .catch(unavailable);
  return found && found.committed === true ? found.configuration : null;
}

// A name the project listing gives under either form.
const projectText = (project, ...keys) => keys.map((k) => project[k]).find((v) => typeof v === 'string' && v !== '');

// A connector operation, which the desktop runs once in the native host's
// connector mode, in the region the owner's settings name.
async function connectorOperation(input, operation, extra = {}) {
  const state = await connectorOwner(input, 'configuration');
  const region = state && state.settings && typeof state.settings.region === 'string' ? state.settings.region : null;
  if (region === null) throw new HostError('not_found');
  const revision = typeof input.revision === 'string' ? input.revision : String(state.revision ?? '0');
  return desktopRequest('connectorRequest', {
    connectorId: PAGES_CONNECTOR, revision, input: { operation, region, ...extra },
  }, { timeoutMs: CONNECTOR_REPLY_MS }).catch(unavailable);
}

export function serviceMethods() {
  return {
    commitStagedCredential: async (input, host) => {
      const staged = input && input.input;
      const receipt = input && input.receipt;
      const credentialRef = receipt && receipt.credentialRef;
      if (!isUuid(credentialRef)) throw new HostError('protocol_error');
      // The desktop's staging target nests the service under "target".
      const target = staged && staged.target && typeof staged.target === 'object' ? staged.target : staged;
      if (staged && staged.kind === 'connector') return commitConnector(host, staged, receipt);
      if (staged && staged.kind === 'search-service') {
        if (!target) throw new HostError('protocol_error');
        let id = isUuid(receipt.stageId) ? receipt.stageId : randomUUID();
        let revision = 1;
        let replaced = null;
        if (target.kind === 'existing') {
          const row = await searchConfig(host, target.searchConfigId, target.expectedSearchRevision);
          id = row.id;
          revision = row.revision + 1;
          replaced = row.credential_ref;
        } else if (target.providerId !== SEARCH_PROVIDER) throw new HostError('protocol_error');
        await host.batch([['search.insert', [id, SEARCH_PROVIDER, credentialRef, revision], 1]]);
        if (replaced !== credentialRef) await forgetUnused(host, replaced);
        const configuration = searchRecord(await searchConfig(host, id));
        return { committed: true, credentialRef, configuration, ...configuration };
      }
      if (!staged || staged.kind !== 'service' || !target || !Object.hasOwn(MODEL_SERVICES, target.modelServiceId))
        throw new HostError('protocol_error');
      // A new configuration is named after its stage, so a lookup finds it.
      const serviceConfigId = isUuid(target.serviceConfigId) ? target.serviceConfigId
        : isUuid(receipt.stageId) ? receipt.stageId : randomUUID();
      const [replaced] = await host.query('service.get', [serviceConfigId]);
      await host.batch([['service.insert', [serviceConfigId, target.modelServiceId, credentialRef, 1], 1]]);
      if (replaced && replaced.credential_ref !== credentialRef) await forgetUnused(host, replaced.credential_ref);
      const configuration = { modelServiceId: target.modelServiceId, serviceConfigId, serviceRevision: '1' };
      return { committed: true, credentialRef, configuration, ...configuration };
    },
    lookupStagedCredential: async (input, host) => {
      const receipt = input && input.receipt;
      if (!receipt || !isUuid(receipt.credentialRef) || !isUuid(receipt.stageId)) throw new HostError('protocol_error');
      const [row] = await host.query('service.get', [receipt.stageId]);
      if (row && row.credential_ref === receipt.credentialRef) {
        return { credentialRef: receipt.credentialRef, committed: true, configuration: serviceRecord(row) };
      }
      const [search] = await host.query('search.get', [receipt.stageId]);
      if (search && search.credential_ref === receipt.credentialRef) {
        return { credentialRef: receipt.credentialRef, committed: true, configuration: searchRecord(search) };
      }
      // A connector's commit is known to its owner; an owner out of reach is no answer.
      const connector = await lookupConnector(host, receipt);
      if (connector) return { credentialRef: receipt.credentialRef, committed: true, configuration: connector };
      return { credentialRef: receipt.credentialRef, committed: false };
    },
    listModelServiceConfigurations: async (input, host) => ({
      configurations: (await host.query('service.list')).map(serviceRecord),
    }),
    readModelServiceConfiguration: async (input, host) => serviceRecord(await service(host, input.serviceConfigId)),
    setModelServiceEnabled: async (input, host) => {
      await service(host, input.serviceConfigId);
      await host.batch([['service.enable', [input.serviceConfigId, input.enabled ? 1 : 0,
        Number(input.expectedServiceRevision)], 1]]).catch(conflictAs('service_revision_conflict'));
      return serviceRecord(await service(host, input.serviceConfigId));
    },
    deleteModelServiceConfiguration: async (input, host) => {
      const record = await service(host, input.serviceConfigId);
      await host.batch([['service.delete', [input.serviceConfigId, Number(input.expectedServiceRevision)], 1]])
        .catch(conflictAs('service_revision_conflict'));
      await forgetUnused(host, record.credential_ref);
      return { deleted: true, serviceConfigId: record.id, modelServiceId: record.model_service_id };
    },
    testModelServiceConfiguration: async (input, host) => {
      const record = await service(host, input.serviceConfigId);
      const route = SERVICE_PROBES[record.model_service_id];
      if (!route) throw new HostError('probe_unsupported');
      const result = await host.request('service.probe', {
        protocol: 'runvale-service-probe/v1',
        snapshot: {
          policyRevision: route.policyRevision, modelServiceId: record.model_service_id,
          endpointPolicyRef: MODEL_SERVICES[record.model_service_id], routeId: route.routeId, method: 'GET',
          endpointClass: route.endpointClass, responseValidator: route.responseValidator, serviceConfigId: record.id,
          serviceRevision: String(record.revision), credentialRef: record.credential_ref,
        },
      });
      return { serviceConfigId: record.id, probe: result };
    },
    discoverModelServiceModels: async (input, host) => {
      const record = await service(host, input.serviceConfigId);
      const result = await host.request('service.discover', {
        protocol: 'runvale-model-discovery/v1',
        snapshot: {
          policyRevision: DISCOVERY_POLICIES[record.model_service_id], modelServiceId: record.model_service_id,
          endpointPolicyRef: MODEL_SERVICES[record.model_service_id], serviceConfigId: record.id,
          serviceRevision: String(record.revision), credentialRef: record.credential_ref,
        },
      });
      return { serviceConfigId: record.id, discovery: result };
    },
    listModelProfiles: async (input, host) => ({ profiles: (await host.query('profile.list')).map(profileRecord) }),
    readModelProfile: async (input, host) => profileRecord(await profile(host, input.profileId)),
    saveModelProfile: async (input, host) => {
      const record = await service(host, input.serviceConfigId);
      if (String(record.revision) !== input.expectedServiceRevision) throw new HostError('service_revision_conflict');
      const profileId = typeof input.profileId === 'string' ? input.profileId : randomUUID();
      const [existing] = await host.query('profile.get', [profileId]);
      if (existing && typeof input.expectedRevision === 'string' && String(existing.revision) !== input.expectedRevision) {
        throw new HostError('revision_conflict');
      }
      const revision = existing ? existing.revision + 1 : 1;
      await host.batch([['profile.insert', [profileId, record.id, input.modelId, input.mode, revision], 1]]);
      return profileRecord(await profile(host, profileId));
    },
    setModelProfileLifecycle: async (input, host) => {
      await profile(host, input.profileId);
      await host.batch([['profile.lifecycle', [input.profileId, input.lifecycle, Number(input.expectedRevision)], 1]])
        .catch(conflictAs('revision_conflict'));
      return profileRecord(await profile(host, input.profileId));
    },
    resolveModel: async (input, host) => {
      const record = await profile(host, input.profileId);
      if (String(record.revision) !== input.expectedRevision) throw new HostError('revision_conflict');
      if (typeof input.expectedServiceRevision === 'string') {
        const svc = await service(host, record.service_config_id);
        if (String(svc.revision) !== input.expectedServiceRevision) throw new HostError('service_revision_conflict');
      }
      return profileRecord(record);
    },

    getSearchServiceConfiguration: async (input, host) => {
      const row = await searchConfiguration(host);
      return { configured: Boolean(row), configuration: row ? searchRecord(row) : null };
    },
    setSearchServiceEnabled: async (input, host) => {
      const id = requireText(input, 'searchConfigId');
      await searchConfig(host, id);
      await host.batch([['search.enable', [id, input.enabled ? 1 : 0, Number(input.expectedSearchRevision)], 1]])
        .catch(conflictAs('revision_conflict'));
      return searchRecord(await searchConfig(host, id));
    },
    deleteSearchServiceConfiguration: async (input, host) => {
      const id = requireText(input, 'searchConfigId');
      const row = await searchConfig(host, id);
      await host.batch([['search.delete', [id, Number(input.expectedSearchRevision)], 1]])
        .catch(conflictAs('revision_conflict'));
      await forgetUnused(host, row.credential_ref);
      return { deleted: true, searchConfigId: id, providerId: SEARCH_PROVIDER };
    },
    testSearchServiceConfiguration: async (input, host) => {
      const row = await searchConfig(host, requireText(input, 'searchConfigId'), input.expectedSearchRevision);
      const probe = await host.request('search.probe', { credentialRef: row.credential_ref, query: SEARCH_PROBE_QUERY });
      return { searchConfigId: row.id, probe };
    },

    getRuntimePreference: async (input, host) => runtimePreference(host),
    setRuntimePreference: async (input, host) => {
      const wanted = input.preferredRuntimeProviderId;
      if (wanted !== null && !RUNTIME_PROVIDERS.includes(wanted)) throw new HostError('not_found');
      const current = await runtimePreference(host);
      if (input.expectedRevision !== current.revision) throw new HostError('revision_conflict');
      const value = wanted ?? '';
      const statement = current.revision === '0' ? ['preference.insert', [RUNTIME_KEY, value], 1]
        : ['preference.update', [RUNTIME_KEY, value, Number(current.revision)], 1];
      await host.batch([statement]).catch(conflictAs('revision_conflict'));
      return runtimePreference(host);
    },
    contentCapabilities: async (input, host) => {
      const search = await searchConfiguration(host);
      return {
        executionProfiles: ['content-only/v1', 'directory-tools/v1'],
        tools: [...TOOLS, ...TABLE_TOOLS].map((t) => t.name),
        folderTools: [...FOLDER_TOOLS.keys()],
        webSearch: Boolean(search && search.enabled),
        languages: ['zh', 'en'],
        translate: true,
        explain: true,
        compaction: true,
      };
    },

    getConnectorConfiguration: (input) => connectorOwner(input, 'configuration'),
    // A connector works when its credential lists the first page of projects.
    testConnectorConfiguration: async (input) => {
      const result = await connectorOperation(input, 'projects', { page: 0 });
      return { connectorId: PAGES_CONNECTOR, status: 'passed', result };
    },
    listConnectorProjects: (input) => connectorOperation(input, 'projects', { page: input.page }),
    // The project's name and area come from the service, through one connector run.
    bindConnectorProject: async (input) => {
      const projectId = requireText(input, 'projectId');
      const found = await connectorOperation(input, 'project', { projectId });
      const project = found && typeof found === 'object' && found.project && typeof found.project === 'object'
        ? found.project : found;
      const projectName = project && projectText(project, 'projectName', 'name');
      const projectArea = project && projectText(project, 'projectArea', 'area');
      if (!projectName || !projectArea) throw new HostError('not_found');
      return connectorOwner(input, 'bind', {
        revision: input.revision, projectId, projectName, projectArea, environment: input.environment,
        contentScope: input.contentScope,
      });
    },
    // A removed connector's key goes with it; a refused removal keeps it.
    deleteConnectorConfiguration: async (input, host) => {
      const removed = await connectorOwner(input, 'delete', { revision: input.revision });
      if (removed && removed.deleted === true) await releaseKeys(host, SWEEP_WAIT_MS);
      return removed;
    },
  };
}
