// A document task the agent starts from a conversation: the model asks for
// a proofread, revision or format pass of a document attached as context.
// The desktop lends the document to the run as a reader session ("tabra"
// owner request), hands over its snapshot and the authority fence
// ("source"), the extension runtime shows what it holds for the scope
// ("snapshot"), and the person consents in the window ("consent"); only
// then the task begins, as one the person started would. When its job
// completes, the runtime finalizes the job's issued effect against the
// still unchanged document ("finalAuthorize") and the lent session goes back.
// A reader file is lent under a lease of the call's own, never under the
// run's id: the desktop releases every session of a lease at once, and a
// run may start several tasks.
import { randomUUID } from 'node:crypto';

import { TASK_KINDS } from './task-jobs.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { HostError } from './worker.mjs';

// The person has this long to answer the consent in the window.
export const CONSENT_WAIT_MS = 50_000;
const REQUEST_CHARS = 4_000;
// The desktop's answers: the session a source is lent as, and the source
// with the fence it was read under.
const LENT_SOURCE = recordTable(required('string', 'sessionId', 'objectRef'));
const GIVEN_SOURCE = recordTable([...required('object', 'source'), ...required('string', 'fence')]);

// The lent session of a document source under the lease of `agent`.
async function lend(desktopRequest, source, agent, signal) {
  const { publication } = source;
  const ownerRequest = (operation, object) => desktopRequest('ownerRequest', {
    operation, publication, activation: source.activation, ...(object === undefined ? {} : { object }),
  }, { signal });
  if (publication.kind !== 'document') throw new HostError('scope_denied');
  if (publication.surface === 'reader') {
    // A reader file is lent at the revision the reader reports now.
    const metadata = await ownerRequest('metadata');
    if (!metadata || typeof metadata.revision !== 'string') throw new HostError('source_unavailable');
    agent.asked = true;
    return ownerRequest('tabra', { runId: agent.leaseId, sourceDigest: metadata.revision });
  }
  if (publication.surface !== 'knowledge') throw new HostError('scope_denied');
  // A vault note opened as a task source is held by its task session.
  return ownerRequest('tabra');
}

export function agentTasks({ desktopRequest, startTask }) {
  const request = (action, body, options = {}) => desktopRequest('tabraAgentRequest', { action, ...body }, options);

  // Gives back what the call was lent, and nothing another call holds.
  const release = (agent) => (agent.leaseId && agent.asked
    // best effort: the call's answer does not depend on it; the desktop holds the lease under this host's generation.
    ? desktopRequest('ownerRequest', { operation: 'releaseTabra', object: { runId: agent.leaseId } }).catch(() => {})
    : Promise.resolve());

  // The effect of the completed job finalized, then the call's lent session released.
  async function settle(agent, job, task) {
    try {
      if (job.state === 'completed' && job.opaqueHandle) {
        const allowed = await request('finalAuthorize', {
          scopeRef: agent.objectRef, opaqueHandle: job.opaqueHandle, sessionId: agent.sessionId,
          objectRef: agent.objectRef, sourceDigest: task.source.contentDigest,
        });
        job.authorization = allowed ? allowed.authorization ?? null : null;
        return { authorized: true };
      }
      return { authorized: false };
    } catch (error) {
      return { authorized: false, code: error instanceof HostError ? error.code : 'internal_error' };
    } finally {
      await release(agent);
    }
  }

  // The tool's work: { taskId, jobId, kind, documentId, state } once the task began.
  async function documentTask(host, call, source, args) {
    const kind = args.kind;
    if (!TASK_KINDS.includes(kind)) return { error: 'protocol_error' };
    const asked = typeof args.request === 'string' ? args.request.slice(0, REQUEST_CHARS) : '';
    const { signal } = call;
    const leaseId = source.publication.surface === 'reader' ? randomUUID() : null;
    const agent = { sessionId: null, objectRef: null, leaseId, asked: false };
    try {
      const lent = await lend(desktopRequest, source, agent, signal);
      if (!isRecord(LENT_SOURCE, lent)) throw new HostError('source_unavailable');
      agent.sessionId = lent.sessionId;
      agent.objectRef = lent.objectRef;
    } catch (error) {
      // A lease the desktop may have committed before the wait ended goes back too.
      await release(agent);
      throw error;
    }
    try {
      const given = await request('source', { sessionId: agent.sessionId, objectRef: agent.objectRef }, { signal });
      if (!isRecord(GIVEN_SOURCE, given)) throw new HostError('source_unavailable');
      await request('snapshot', { scopeRef: agent.objectRef }, { signal });
      await request('consent', {
        sessionId: agent.sessionId, objectRef: agent.objectRef, sourceDigest: given.source.contentDigest,
        fence: given.fence, invocationId: randomUUID(),
      }, { signal, timeoutMs: CONSENT_WAIT_MS });
      const task = startTask(host, {
        kind, source: given.source, authorityFence: given.fence, scopeRef: agent.objectRef,
        assignments: asked ? [asked] : [], runId: call.runId, sessionId: agent.sessionId,
        onSettled: (job, settledTask) => settle(agent, job, settledTask),
      });
      return { taskId: task.taskId, jobId: task.jobId, kind, documentId: task.source.documentId, state: task.state };
    } catch (error) {
      await release(agent);
      throw error;
    }
  }

  return { documentTask };
}
