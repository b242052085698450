// The EdgeOne Pages connector's owner ("agent-owner.connector"): the host
// keeps the connector's state (its settings, the handle of its credential in
// the keychain, its lineage and the project it is bound to) and never holds
// the credential itself. The agent host and the desktop's connector runner
// ask it with {request: {operation, input}}:
//
// - "commit" {connectorId, expectedRevision, settings: {region},
//   credentialRef, stageId}: the agent host's commit of a staged credential;
//   the same stage committed again answers what it did the first time.
// - "lookup" {connectorId, stageId, credentialRef}: whether that stage was
//   committed, for an agent host that lost the commit's answer.
// - "configuration" {connectorId}: settings, revision, lineage and bound
//   project, without the credential's handle.
// - "bind" {connectorId, revision, projectId, projectName, projectArea,
//   environment, contentScope}.
// - "delete" {connectorId, revision}: forgets the connector.
// - "session" {connectorId, requireConnected, revision}: the state a
//   connector run is checked against, with the credential's handle; the
//   runner asks again while the run goes on, so a new lineage stops it.
// - "fence" {connectorId, lineage}: a new fence token for that lineage, so
//   the runs started under it stop (the agent host's cancel of a run); the
//   revision and project stay. A lineage that already moved is left alone.
//
// A new credential starts a new lineage without a project (the project may
// not be the new key's, nor in the new region); a new binding keeps the
// generation under a new fence token. Saved state:
// <data dir>/connectors-v1/connectors.json, replaced atomically.
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';

import { isRecord, recordTable, required } from './records.mjs';
import { AGENT_OWNER_REQUEST, CodedError, durableList } from './user-resource-provider.mjs';

const PAGES = 'ostrel.edgeone.connector.pages';
const REGIONS = new Set(['global', 'china']);
const ENVIRONMENTS = new Set(['Preview', 'Production']);
const SCOPES = new Set(['shared-site', 'dedicated-docs']);
const TEXT_BYTES = 256;
const DECIMAL = /^(0|[1-9][0-9]{0,15})$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
// A connector's lineage as the fence names it: these two fields and no other.
const LINEAGE = recordTable([...required('integer', 'generation'), ...required('string', 'fenceToken')]);

const protocolError = () => new CodedError('protocol_error');
const shortText = (value) => typeof value === 'string' && value.length > 0 && Buffer.byteLength(value) <= TEXT_BYTES;

function pagesId(input) {
  if (!input || typeof input !== 'object' || input.connectorId !== PAGES) throw new CodedError('not_found');
  return PAGES;
}

function expected(input, key) {
  if (!input || typeof input[key] !== 'string' || !DECIMAL.test(input[key])) throw protocolError();
  return Number(input[key]);
}

export function createEdgeOneConnector(dataDir) {
  const stored = durableList(join(dataDir, 'connectors-v1'), 'connectors.json', 'connectors', 'connectors',
    'CONNECTOR_STORAGE_UNAVAILABLE');
  const store = stored.doc;
  const find = (id) => store.connectors.find((c) => c.connectorId === id) ?? null;

  // What the agent host sees: no credential handle.
  const configuration = (id) => {
    const c = find(id);
    if (!c) return { connectorId: id, revision: '0', connected: false, settings: null, lineage: null, target: null };
    return { connectorId: id, revision: String(c.revision), connected: true, settings: c.settings, lineage: c.lineage,
      target: c.target };
  };

  // Replaces the saved entry of `id` with `next` (or removes it for null), saved or not at all.
  const put = (id, next) => {
    const at = store.connectors.findIndex((c) => c.connectorId === id);
    const before = at >= 0 ? store.connectors[at] : null;
    stored.change(() => {
      if (at >= 0 && next) store.connectors[at] = next;
      else if (at >= 0) store.connectors.splice(at, 1);
      else if (next) store.connectors.push(next);
    }, () => {
      const now = store.connectors.findIndex((c) => c.connectorId === id);
      if (now >= 0) store.connectors.splice(now, 1);
      if (before) store.connectors.splice(at, 0, before);
    });
  };

  const checkRevision = (current, wanted) => {
    if ((current ? current.revision : 0) !== wanted) throw new CodedError('revision_conflict');
  };

  const operations = {
    configuration: (input) => configuration(pagesId(input)),
    // A staged credential, committed once: the same stage committed again
    // answers what it did the first time.
    commit: (input) => {
      const id = pagesId(input);
      const current = find(id);
      if (typeof input.credentialRef !== 'string' || !UUID.test(input.credentialRef)) throw protocolError();
      const stageId = typeof input.stageId === 'string' ? input.stageId : null;
      if (current && stageId !== null && current.stageId === stageId && current.credentialRef === input.credentialRef) {
        return configuration(id);
      }
      const settings = input.settings;
      if (!settings || typeof settings !== 'object' || Object.keys(settings).length !== 1 || !REGIONS.has(settings.region)) {
        throw protocolError();
      }
      checkRevision(current, expected(input, 'expectedRevision'));
      put(id, {
        connectorId: id, revision: (current ? current.revision : 0) + 1, settings: { region: settings.region },
        credentialRef: input.credentialRef, stageId,
        lineage: { generation: (current ? current.lineage.generation : 0) + 1, fenceToken: randomUUID() },
        target: null,
      });
      return configuration(id);
    },
    // The commit of a stage, for a desktop that lost the commit's answer.
    lookup: (input) => {
      const id = pagesId(input);
      const current = find(id);
      const committed = Boolean(current && typeof input.stageId === 'string' && current.stageId === input.stageId &&
        current.credentialRef === input.credentialRef);
      return { committed, configuration: committed ? configuration(id) : null };
    },
    // The state a run works under, with the credential's handle.
    session: (input) => {
      const id = pagesId(input);
      const current = find(id);
      if (input.requireConnected === true && !current) throw new CodedError('not_connected');
      if (typeof input.revision === 'string' && current && input.revision !== String(current.revision)) {
        throw new CodedError('revision_conflict');
      }
      if (!current) return { connectorId: id, settings: null, lineage: null, target: null };
      return { connectorId: id, settings: current.settings, lineage: current.lineage, target: current.target,
        credentialRef: current.credentialRef };
    },
    bind: (input) => {
      const id = pagesId(input);
      const current = find(id);
      if (!current) throw new CodedError('not_connected');
      checkRevision(current, expected(input, 'revision'));
      const { projectId, projectName, projectArea, environment, contentScope } = input;
      if (!shortText(projectId) || !shortText(projectName) || !shortText(projectArea) || !ENVIRONMENTS.has(environment) ||
          !SCOPES.has(contentScope)) throw protocolError();
      put(id, {
        ...current, revision: current.revision + 1,
        lineage: { generation: current.lineage.generation, fenceToken: randomUUID() },
        target: { region: current.settings.region, projectId, projectName, projectArea, environment, contentScope },
      });
      return configuration(id);
    },
    fence: (input) => {
      const id = pagesId(input);
      const current = find(id);
      const given = input.lineage;
      if (!isRecord(LINEAGE, given) || Object.keys(given).length !== 2) throw protocolError();
      const same = current && current.lineage.generation === given.generation &&
        current.lineage.fenceToken === given.fenceToken;
      if (!same) return { fenced: false, connectorId: id };
      put(id, { ...current, lineage: { generation: current.lineage.generation, fenceToken: randomUUID() } });
      return { fenced: true, connectorId: id };
    },
    delete: (input) => {
      const id = pagesId(input);
      const current = find(id);
      if (!current) return { deleted: false, connectorId: id };
      checkRevision(current, expected(input, 'revision'));
      put(id, null);
      return { deleted: true, connectorId: id };
    },
  };

  // The agent-owner request: the identity the desktop added, then
  // {request: {operation, input}}.
  return {
    'agent-owner.connector': (payload) => {
      if (!isRecord(AGENT_OWNER_REQUEST, payload)) throw protocolError();
      const request = payload.request;
      const operation = request && typeof request.operation === 'string' ? request.operation : null;
      if (!operation || !Object.hasOwn(operations, operation)) throw protocolError();
      return operations[operation](request.input ?? null);
    },
  };
}
