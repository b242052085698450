// One job of a document task: it holds a permit of the extension runtime
// under the task's authority fence, registers its effect with the runtime
// ("issue"), asks the first active model profile to rework the source text
// with the skill's instructions, and streams the answer into the task's
// events. A job is bounded in time and in the bytes of its answer, and a
// cancel stops its model stream.
import { HostError, chunkText, modelOpenPayload, serviceBinding } from './worker.mjs';
import { contentDigest, sourceText } from './task-sources.mjs';

export const JOB_TIME_MS = 30 * 60_000;
export const ANSWER_LIMIT = 1_000_000;
const REQUEST_LIMIT = 4_000;
export const TOOL_VERSION = 'tabra-task/1';

const PROMPTS = {
  format: 'Reformat the document below. Answer with the whole reformatted document only.',
  revision: 'Revise the document below for clarity. Answer with the whole revised document only.',
  proofread: 'Proofread the document below. Answer with the whole corrected document only.',
};
export const TASK_KINDS = Object.keys(PROMPTS);

const FORM = {
  md: 'The document is Markdown; keep it Markdown.',
  docx: 'The document is a Word document given one paragraph per block, headings marked with "#"; answer in the same form.',
  pdf: 'The document is the text of a PDF given one paragraph per block, headings marked with "#"; answer in the same form.',
};

// What the person asked for, in their words: the text assignments of the begin.
function requestsOf(task) {
  const asked = task.assignments.filter((a) => typeof a === 'string' && a.trim() !== '')
    .map((a) => a.slice(0, REQUEST_LIMIT));
  return asked.length === 0 ? '' : `\nThe person asks for this:\n${asked.join('\n')}`;
}

export function taskPrompt(task, skill) {
  const format = String(task.source.format ?? 'md').toLowerCase();
  const guide = skill.text ? `\nFollow these instructions of the "${skill.skill}" skill:\n${skill.text}\n` : '';
  return `${PROMPTS[task.kind]} ${FORM[format] ?? ''}${guide}${requestsOf(task)}\n\n${sourceText(task.source)}`;
}

export function jobRunner({ principal, desktopRequest, record, finish }) {
  // The runtime's record of the job's effect: issued for the task's scope
  // under the fence the job runs with; its handle stays with the job.
  async function issue(task, job, prompt) {
    const reply = await desktopRequest('tabraAgentRequest', {
      action: 'issue', scopeRef: String(task.scopeRef ?? task.source.documentId),
      snapshotDigest: task.source.contentDigest, toolVersion: TOOL_VERSION,
      inputDigest: contentDigest(Buffer.from(prompt, 'utf8')), effectId: job.jobId,
    }, { signal: job.abort.signal });
    job.opaqueHandle = reply && typeof reply.opaqueHandle === 'string' ? reply.opaqueHandle : null;
    record(task, 'job.issued');
  }

  async function stream(host, task, job, prompt) {
    const [profile] = (await host.query('profile.list')).filter((p) => p.lifecycle === 'active');
    if (!profile) throw new HostError('provider_unavailable');
    const [service] = await host.query('service.get', [profile.service_config_id]);
    if (!service || !service.enabled) throw new HostError('provider_unavailable');
    const payload = modelOpenPayload({
      runId: job.jobId,
      binding: serviceBinding(principal, profile, service),
      history: [{ role: 'user', text: prompt }],
      systemPrompt: 'You rework documents.',
    });
    job.invocation = { runId: job.jobId, invocationId: payload.invocationId };
    job.native = host;
    const end = await new Promise((resolve) => {
      job.abort.signal.addEventListener('abort', () => resolve({ state: 'cancelled', code: job.stopCode }), { once: true });
      host.request('model.open', payload, (event) => {
        if (event.kind === 'data') {
          const delta = chunkText(event.data);
          if (!delta || job.state !== 'running') return;
          if (job.text.length + delta.length > ANSWER_LIMIT) {
            job.stop('resource_limit');
            return;
          }
          job.text += delta;
          record(task, 'job.progress', { length: job.text.length });
        } else if (event.kind === 'end') {
          resolve(event);
        }
      }).catch((error) => resolve({ state: 'unknown', code: error.code }));
    });
    if (end.state === 'completed') finish(task, job, 'completed');
    else if (job.stopCode && job.stopCode !== 'cancelled') finish(task, job, 'failed', job.stopCode);
    else finish(task, job, end.state === 'cancelled' ? 'cancelled' : 'failed', end.code ?? 'outcome_unknown');
  }

  return async function runJob(host, task, job) {
    let permitId = null;
    const timer = setTimeout(() => job.stop('deadline_exceeded'), JOB_TIME_MS);
    try {
      const prompt = taskPrompt(task, job.skill);
      if (desktopRequest) {
        const permit = await desktopRequest('tabraPermitRequest', { action: 'acquire', fence: String(task.authorityFence ?? '') },
          { signal: job.abort.signal });
        permitId = permit.permitId;
        record(task, 'job.permitted');
      }
      if (desktopRequest) await issue(task, job, prompt);
      await stream(host, task, job, prompt);
    } catch (error) {
      finish(task, job, job.stopCode === 'cancelled' ? 'cancelled' : 'failed',
        error instanceof HostError ? (job.stopCode ?? error.code) : 'internal_error');
    } finally {
      clearTimeout(timer);
      // best effort: the job's outcome is recorded above; the desktop keeps the permits this host holds and frees them with it.
      if (permitId) await desktopRequest('tabraPermitRequest', { action: 'release', permitId }).catch(() => {});
    }
  };
}
