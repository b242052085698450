// The publishing connector's operations as the model's tools, offered while
// the connector is connected and bound to a site project. The extension
// runtime keeps the connector's state; each operation is run once by the
// desktop in the native host's connector mode ("connectorRequest"), which
// checks it against that state again. This host never holds the
// connector's credential.
import { Buffer } from 'node:buffer';

import { desktopRequest } from './protocol.mjs';

export const PAGES_CONNECTOR = 'ostrel.edgeone.connector.pages';
// The desktop's run ends within 95 s and its owner checks, or about a second
// after a fence.
export const CONNECTOR_REPLY_MS = 110_000;
const STATE_MS = 10_000;
const PAGE_CHARS = 1_048_576;
const PATH_CHARS = 256;

const schema = (properties, required) => ({
  type: 'object', properties, ...(required.length > 0 ? { required } : {}), additionalProperties: false,
});

export const SITE_TOOLS = [
  {
    name: 'site_publish',
    version: 'connector.deploy@1',
    description: 'Publish one HTML page to the site project the person bound the publishing connector to, at '
      + 'the given path inside the site (index.html when none is given). The person confirms it first.',
    schema: schema({
      html: { type: 'string', minLength: 1, maxLength: PAGE_CHARS },
      path: { type: 'string', minLength: 1, maxLength: PATH_CHARS, pattern: '^[A-Za-z0-9._/-]+$' },
    }, ['html']),
  },
  {
    name: 'site_status',
    version: 'connector.observe@1',
    description: 'Read the state of the bound site project and of its latest deployments.',
    schema: schema({}, []),
  },
];
const SITE_NAMES = new Set(SITE_TOOLS.map((t) => t.name));

export const isSiteTool = (name) => SITE_NAMES.has(name);

// The connector's configuration as its owner holds it; the owner's refusal
// passes on as the error's code.
export function connectorOwner(operation, input, options = {}) {
  return desktopRequest('veskoRequest', {
    operation: 'connector', payload: { request: { operation, input: { connectorId: PAGES_CONNECTOR, ...input } } },
  }, { mode: 'diagnostic', ...options });
}

// The connector's state when it can publish (connected and bound), else null.
export async function siteState(signal) {
  try {
    const state = await connectorOwner('configuration', {}, { timeoutMs: STATE_MS, signal });
    const bound = state && state.connected === true && state.target && typeof state.target === 'object'
      && state.settings && typeof state.settings.region === 'string';
    return bound ? state : null;
  } catch {
    return null;
  }
}

// Publishing needs a project of its own for documents.
export function siteTools(state) {
  if (!state) return [];
  return SITE_TOOLS.filter((t) => t.name !== 'site_publish' || state.target.contentScope === 'dedicated-docs');
}

// A path inside the site: relative, no "." or ".." segment.
function sitePath(path) {
  if (path === undefined) return 'index.html';
  if (typeof path !== 'string' || path.length === 0 || path.length > PATH_CHARS || !/^[A-Za-z0-9._/-]+$/.test(path)) {
    return null;
  }
  const segments = path.split('/');
  return segments.every((s) => s !== '' && s !== '.' && s !== '..') ? path : null;
}

// Why a site tool's call cannot run at all, before the person is asked.
export function siteRefusal(name, args) {
  if (name !== 'site_publish') return null;
  const fits = args && typeof args.html === 'string' && args.html !== '' && args.html.length <= PAGE_CHARS;
  return fits && sitePath(args.path) !== null ? null : 'protocol_error';
}

// A cancelled run's operation is stopped at the desktop too: its owner moves
// the lineage's fence token, and the desktop's runner, which asks the owner
// every second while the operation runs, then stops it.
function fenceOnAbort(state, signal) {
  const fence = () => {
    // best effort: the desktop's runner also asks the owner every second and stops the operation.
    connectorOwner('fence', { lineage: state.lineage }, { timeoutMs: STATE_MS }).catch(() => {});
  };
  signal?.addEventListener('abort', fence, { once: true });
  return () => signal?.removeEventListener('abort', fence);
}

// One operation under the state the turn began with; the desktop refuses it
// when the connector's lineage or project moved since.
export async function runSiteTool(state, name, args, signal) {
  const { region, projectId, projectName, projectArea, environment } = state.target;
  const base = {
    region: state.settings.region, lineage: state.lineage,
    target: { region: region ?? state.settings.region, projectId, projectName, projectArea, environment },
  };
  let input;
  if (name === 'site_publish') {
    const refusal = siteRefusal(name, args);
    if (refusal) return { error: refusal };
    const files = [{ path: sitePath(args.path), base64: Buffer.from(args.html, 'utf8').toString('base64') }];
    input = { operation: 'deploy', ...base, files };
  } else {
    input = { operation: 'observe', ...base };
  }
  if (signal?.aborted) return { error: 'cancelled' };
  const unfence = fenceOnAbort(state, signal);
  try {
    const result = await desktopRequest('connectorRequest', {
      connectorId: PAGES_CONNECTOR, revision: String(state.revision), input,
    }, { timeoutMs: CONNECTOR_REPLY_MS, signal });
    return { operation: input.operation, projectName, environment, result };
  } finally {
    unfence();
  }
}
