// The EdgeOne Pages connector's owner: the connector's state, kept in
// "edgeone-connector.json" in the host's data folder. The agent host and the
// desktop's connector runner ask it through "agent-owner.connector" with
// {request: {operation, input}}:
//
// - "configure" {connectorId, expectedRevision, settings: {region},
//   credentialRef}: the agent host's commit of a staged credential; a new
//   region forgets the bound project (projects are regional).
// - "configuration" {connectorId}: settings, revision and bound project.
// - "bind" {connectorId, revision, projectId, environment, contentScope}.
// - "delete" {connectorId, revision}: forgets the connector.
// - "session" {connectorId, requireConnected, revision}: the state a
//   connector run checks against, with the credential reference.
//
// Every change moves the revision and gives a new lineage (generation and
// fence token), so a run that began under the old state is stopped by the
// runner. Only a reference to the credential is held here; the key itself
// stays in the keychain and is read by the native host alone. The file is
// replaced whole, so an interrupted change leaves the earlier state.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { durableWrite } from './web-capture-provider.mjs';

export const PAGES_CONNECTOR = 'ostrel.edgeone.connector.pages';
const FILE = 'edgeone-connector.json';
const REGIONS = new Set(['global', 'china']);
const ENVIRONMENTS = new Set(['Preview', 'Production']);
const SCOPES = new Set(['shared-site', 'dedicated-docs']);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const SHORT_TEXT = 256;

export class ConnectorError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const shortText = (value) => typeof value === 'string' && value.length > 0 && value.length <= SHORT_TEXT;

function validState(value) {
  return value && typeof value === 'object' && Number.isSafeInteger(value.revision) && value.revision > 0 &&
    value.settings && REGIONS.has(value.settings.region) && typeof value.credentialRef === 'string' &&
    value.lineage && Number.isSafeInteger(value.lineage.generation) && typeof value.lineage.fenceToken === 'string' &&
    (value.target === null || (value.target && shortText(value.target.projectId)));
}

export function createEdgeOneConnector(dataDir) {
  let generation = 0;

  function read() {
    let value = null;
    try {
      value = JSON.parse(readFileSync(join(dataDir, FILE), 'utf8'));
    } catch {
      return null;
    }
    if (!validState(value)) return null;
    generation = Math.max(generation, value.lineage.generation);
    return value;
  }

  function write(state) {
    generation = Math.max(generation, state.lineage.generation) + 1;
    const next = { ...state, revision: state.revision + 1, lineage: { generation, fenceToken: randomUUID() } };
    durableWrite(dataDir, FILE, JSON.stringify(next));
    return next;
  }

  const configuration = (state) => ({
    connectorId: PAGES_CONNECTOR, revision: String(state.revision), settings: { ...state.settings },
    target: state.target,
  });

  function current(revision) {
    const state = read();
    if (!state) throw new ConnectorError('not_found');
    if (revision !== undefined && revision !== String(state.revision)) throw new ConnectorError('revision_conflict');
    return state;
  }

  const operations = {
    configure(input) {
      const { expectedRevision, settings, credentialRef } = input;
      if (typeof expectedRevision !== 'string' || !/^(0|[1-9][0-9]{0,15})$/.test(expectedRevision) ||
          !settings || !REGIONS.has(settings.region) || Object.keys(settings).length !== 1 ||
          typeof credentialRef !== 'string' || !UUID.test(credentialRef)) throw new ConnectorError('protocol_error');
      const state = read();
      if (String(state ? state.revision : 0) !== expectedRevision) throw new ConnectorError('revision_conflict');
      const base = state ?? { revision: 0, target: null, lineage: { generation: 0, fenceToken: '' } };
      const target = state && state.settings.region === settings.region ? state.target : null;
      return configuration(write({ ...base, settings: { region: settings.region }, credentialRef, target }));
    },
    configuration: () => configuration(current()),
    bind(input) {
      if (!shortText(input.projectId) || !ENVIRONMENTS.has(input.environment) || !SCOPES.has(input.contentScope) ||
          typeof input.revision !== 'string') throw new ConnectorError('protocol_error');
      const state = current(input.revision);
      // The project's name and area are the service's; this owner knows the id it was given.
      const target = { projectId: input.projectId, projectName: null, projectArea: null,
        environment: input.environment, contentScope: input.contentScope };
      return configuration(write({ ...state, target }));
    },
    delete(input) {
      if (typeof input.revision !== 'string') throw new ConnectorError('protocol_error');
      current(input.revision);
      durableWrite(dataDir, FILE, 'null');
      return { connectorId: PAGES_CONNECTOR, deleted: true };
    },
    session(input) {
      const state = read();
      if (!state) throw new ConnectorError(input.requireConnected === true ? 'connector_unconfigured' : 'not_found');
      return { ...configuration(state), lineage: { ...state.lineage }, credentialRef: state.credentialRef };
    },
  };

  return {
    'agent-owner.connector': (payload) => {
      const request = payload && payload.request;
      const input = request && request.input;
      if (!input || typeof input !== 'object' || typeof request.operation !== 'string' ||
          !Object.hasOwn(operations, request.operation)) throw new ConnectorError('protocol_error');
      if (input.connectorId !== PAGES_CONNECTOR) throw new ConnectorError('not_found');
      return operations[request.operation](input);
    },
  };
}
