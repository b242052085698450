// Document tasks in the agent host: the "tabra.*" methods. A task works on
// the source snapshot the desktop sends (a reader document's bytes, digest
// and revision hint); each begin or resume starts a job that asks the first
// active model profile to rework the text and streams its progress into the
// task's event list, which the desktop reads by sequence. Tasks live for the
// life of this process.
import { createHash, randomUUID } from 'node:crypto';

import { HostError, chunkText, modelOpenPayload, serviceBinding } from './worker.mjs';

const TEXT_LIMIT = 200_000;
const EVENT_LIMIT = 10_000;

const PROMPTS = {
  format: 'Reformat the document below. Answer with the whole reformatted document only.',
  revision: 'Revise the document below for clarity. Answer with the whole revised document only.',
  proofread: 'Proofread the document below. Answer with the whole corrected document only.',
};

function requireText(input, key) {
  if (!input || typeof input[key] !== 'string' || input[key].length === 0) throw new HostError('protocol_error');
  return input[key];
}

// The identity of a source; the bytes stay with the task only as text.
function sourceOf(input) {
  const source = input && input.source;
  if (!source || typeof source !== 'object' || typeof source.documentId !== 'string' ||
      typeof source.revisionHint !== 'string' || typeof source.contentDigest !== 'string' ||
      !Array.isArray(source.bytes)) throw new HostError('protocol_error');
  return source;
}

const sameSource = (a, b) => a.documentId === b.documentId && a.revisionHint === b.revisionHint &&
  a.contentDigest === b.contentDigest;

// What the person asked for, in their words: the text assignments of the begin.
const REQUEST_LIMIT = 4_000;
function requestsOf(task) {
  const asked = task.assignments.filter((a) => typeof a === 'string' && a.trim() !== '')
    .map((a) => a.slice(0, REQUEST_LIMIT));
  return asked.length === 0 ? '' : `\nThe person asks for this:\n${asked.join('\n')}`;
}

const contentDigest = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('hex')}`;

// The structural check of a Markdown result: text without NUL whose code
// fences all close, so no part of the note turns into code when saved.
function markdownStructure(text) {
  if (text.includes('\u0000') || text.trim() === '') return 'fail';
  let open = null;
  for (const line of text.split('\n')) {
    const fence = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (!fence) continue;
    if (open === null) open = fence[1];
    else if (fence[1][0] === open[0] && fence[1].length >= open.length && line.trim() === fence[1]) open = null;
  }
  return open === null ? 'pass' : 'fail';
}

function sourceText(source) {
  if (source.format !== 'md') return '';
  return Buffer.from(source.bytes).toString('utf8').slice(0, TEXT_LIMIT);
}

export function tabraMethods({ principal, desktopRequest }) {
  const tasks = new Map(); // taskId -> task
  const jobs = new Map(); // jobId -> job
  const byRequest = new Map(); // requestId -> taskId, or { reserved: source }
  const templates = new Map(); // jobId -> template

  function record(task, kind, payload = {}) {
    if (task.events.length >= EVENT_LIMIT) task.events.shift();
    task.sequence += 1;
    task.events.push({ sequence: task.sequence, kind, jobId: task.jobId, payload, at: Date.now() });
  }

  const taskRecord = (task) => ({
    taskId: task.taskId, requestId: task.requestId, jobId: task.jobId, kind: task.kind, state: task.state,
    documentId: task.source.documentId, revisionHint: task.source.revisionHint, sequence: task.sequence,
  });

  const jobRecord = (job) => ({
    jobId: job.jobId, taskId: job.taskId, state: job.state, text: job.text, code: job.code ?? null,
    revision: job.revision, choice: job.choice ?? null, staged: Boolean(job.staged),
  });

  function finish(task, job, state, code) {
    if (job.state !== 'running') return;
    job.state = state;
    job.code = code;
    task.state = state;
    record(task, `job.${state}`, code ? { code } : { length: job.text.length });
  }

  // The job holds a permit of the extension runtime under the task's fence
  // while it works; a refused permit ends it before any model call.
  async function runJob(host, task, job) {
    let permitId = null;
    try {
      if (desktopRequest) {
        const permit = await desktopRequest('tabraPermitRequest', { action: 'acquire', fence: String(task.authorityFence ?? '') });
        permitId = permit.permitId;
        record(task, 'job.permitted');
      }
      const [profile] = (await host.query('profile.list')).filter((p) => p.lifecycle === 'active');
      if (!profile) throw new HostError('provider_unavailable');
      const [service] = await host.query('service.get', [profile.service_config_id]);
      if (!service || !service.enabled) throw new HostError('provider_unavailable');
      const payload = modelOpenPayload({
        runId: job.jobId,
        binding: serviceBinding(principal, profile, service),
        history: [{ role: 'user', text: `${PROMPTS[task.kind]}${requestsOf(task)}\n\n${sourceText(task.source)}` }],
        systemPrompt: 'You rework documents.',
      });
      job.invocation = { runId: job.jobId, invocationId: payload.invocationId };
      const end = await new Promise((resolve) => {
        host.request('model.open', payload, (event) => {
          if (event.kind === 'data') {
            const delta = chunkText(event.data);
            if (!delta || job.state !== 'running') return;
            job.text += delta;
            record(task, 'job.progress', { length: job.text.length });
          } else if (event.kind === 'end') {
            resolve(event);
          }
        }).catch((error) => resolve({ state: 'unknown', code: error.code }));
      });
      if (end.state === 'completed') finish(task, job, 'completed');
      else finish(task, job, end.state === 'cancelled' ? 'cancelled' : 'failed', end.code ?? 'outcome_unknown');
    } catch (error) {
      finish(task, job, 'failed', error instanceof HostError ? error.code : 'internal_error');
    } finally {
      if (permitId) await desktopRequest('tabraPermitRequest', { action: 'release', permitId }).catch(() => {});
    }
  }

  function startJob(host, task) {
    task.generation = (task.generation ?? 0) + 1;
    const job = { jobId: randomUUID(), taskId: task.taskId, state: 'running', text: '', revision: 1, generation: task.generation };
    job.host = host;
    jobs.set(job.jobId, job);
    task.jobId = job.jobId;
    task.state = 'running';
    record(task, 'job.started', { kind: task.kind });
    setImmediate(() => runJob(host, task, job));
    return job;
  }

  // An abort runs without a native host of its own: the job's is used.
  async function cancelJob(host, job) {
    const task = tasks.get(job.taskId);
    const native = host ?? job.host;
    if (job.state === 'running') {
      if (job.invocation && native) await native.request('model.cancel', job.invocation).catch(() => {});
      finish(task, job, 'cancelled', 'cancelled');
    }
  }

  const taskOf = (id) => {
    const task = tasks.get(id);
    if (!task) throw new HostError('not_found');
    return task;
  };
  const jobOf = (id) => {
    const job = jobs.get(id);
    if (!job) throw new HostError('not_found');
    return job;
  };

  return {
    'tabra.reserveProofread': async (input) => {
      const source = sourceOf(input);
      const requestId = requireText(input, 'requestId');
      const existing = byRequest.get(requestId);
      if (typeof existing === 'string') return { state: 'completed', taskId: existing };
      byRequest.set(requestId, { reserved: source });
      return { state: 'reserved', requestId };
    },
    'tabra.begin': async (input, host) => {
      const source = sourceOf(input);
      const requestId = requireText(input, 'requestId');
      if (!Object.hasOwn(PROMPTS, input.kind) || !Array.isArray(input.assignments)) throw new HostError('protocol_error');
      const existing = byRequest.get(requestId);
      if (typeof existing === 'string') return taskRecord(taskOf(existing));
      if (existing && existing.aborted) throw new HostError('cancelled');
      const task = {
        taskId: randomUUID(), requestId, kind: input.kind, source, state: 'running', events: [], sequence: 0,
        scopeRef: input.scopeRef, authorityFence: input.authorityFence, assignments: input.assignments,
      };
      tasks.set(task.taskId, task);
      byRequest.set(requestId, task.taskId);
      record(task, 'task.started', { kind: task.kind, documentId: source.documentId });
      startJob(host, task);
      return taskRecord(task);
    },
    'tabra.events': async (input) => {
      const task = taskOf(requireText(input, 'taskId'));
      const after = Number.isSafeInteger(input.afterSequence) ? input.afterSequence : 0;
      return { taskId: task.taskId, state: task.state, events: task.events.filter((e) => e.sequence > after) };
    },
    'tabra.task': async (input) => {
      const task = taskOf(requireText(input, 'taskId'));
      return { ...taskRecord(task), sourceCurrent: sameSource(task.source, sourceOf(input)) };
    },
    'tabra.activeTask': async (input) => {
      const source = sourceOf(input);
      const active = [...tasks.values()].reverse()
        .find((t) => t.source.documentId === source.documentId && t.state === 'running');
      return { task: active ? taskRecord(active) : null };
    },
    'tabra.cancel': async (input, host) => {
      const job = jobOf(requireText(input, 'jobId'));
      await cancelJob(host, job);
      return { jobId: job.jobId, state: job.state };
    },
    'tabra.abort': async (input, host) => {
      const requestId = requireText(input, 'requestId');
      const entry = byRequest.get(requestId);
      if (typeof entry === 'string') {
        const task = taskOf(entry);
        if (task.jobId) await cancelJob(host, jobOf(task.jobId));
        task.state = 'aborted';
        record(task, 'task.aborted');
      } else {
        byRequest.set(requestId, { aborted: true });
      }
      return { requestId, aborted: true };
    },
    'tabra.resume': async (input, host) => {
      const task = taskOf(requireText(input, 'requestId'));
      const source = sourceOf(input);
      if (!sameSource(task.source, source)) throw new HostError('source_stale');
      if (task.state === 'running' || task.state === 'aborted') throw new HostError('task_not_resumable');
      task.authorityFence = input.authorityFence;
      record(task, 'task.resumed');
      startJob(host, task);
      return taskRecord(task);
    },
    'tabra.read': async (input) => jobRecord(jobOf(requireText(input, 'jobId'))),
    'tabra.choose': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      if (input.revision !== job.revision) throw new HostError('stale_review');
      job.choice = input.choice ?? null;
      job.revision += 1;
      return jobRecord(job);
    },
    'tabra.stage': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      const task = taskOf(job.taskId);
      if (!sameSource(task.source, sourceOf(input))) throw new HostError('source_stale');
      if (job.state !== 'completed') throw new HostError('job_not_complete');
      job.staged = true;
      return jobRecord(job);
    },
    // The reviewed result as a candidate the desktop verifies and saves
    // beside the source: its bytes, their digests and the structural check.
    'tabra.finalize': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      const task = taskOf(job.taskId);
      if (!sameSource(task.source, sourceOf(input))) throw new HostError('source_stale');
      if (job.state !== 'completed') throw new HostError('job_not_complete');
      if (input.reviewRevision !== job.revision) throw new HostError('stale_review');
      if (task.source.format !== 'md') throw new HostError('unsupported_operation');
      const bytes = Buffer.from(job.text, 'utf8');
      const sourceDigest = task.source.contentDigest;
      const outputDigest = contentDigest(bytes);
      const structuralCheck = markdownStructure(job.text);
      return {
        kind: task.kind, copyPurpose: 'revision', sourceDigest, outputDigest,
        visualReport: {
          status: structuralCheck, verifier: 'markdown-structure-v1', format: 'md', structuralCheck, sourceDigest, outputDigest,
        },
        markdownDraft: null, jobId: job.jobId, reviewRevision: job.revision, generation: job.generation,
        planDigest: contentDigest(JSON.stringify({ kind: task.kind, assignments: task.assignments })),
        bytes: [...bytes],
      };
    },
    'tabra.recordSaveResult': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      if (!input.receipt || typeof input.receipt !== 'object') throw new HostError('protocol_error');
      job.saveReceipt = input.receipt;
      if (typeof input.openResult === 'string') job.openResult = input.openResult;
      return { jobId: job.jobId, recorded: true };
    },
    'tabra.inspect': async (input) => {
      const source = sourceOf(input);
      return { documentId: source.documentId, format: source.format, byteSize: source.byteSize,
        visualVerifier: 'unavailable' };
    },
    'tabra.templates': async () => ({ templates: [...templates.values()] }),
    'tabra.queryTemplate': async (input) => ({ jobId: requireText(input, 'jobId'),
      template: templates.get(input.jobId) ?? null }),
    'tabra.reviewTemplate': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      job.review = input.review;
      return { jobId: job.jobId, reviewed: true };
    },
    'tabra.saveTemplate': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      const source = sourceOf(input);
      const template = { templateId: randomUUID(), jobId: job.jobId, kind: taskOf(job.taskId).kind,
        documentId: source.documentId, revision: input.revision };
      templates.set(job.jobId, template);
      return template;
    },
  };
}

// Methods of this module that need no native host.
export const TABRA_LOCAL = ['tabra.reserveProofread', 'tabra.events', 'tabra.task', 'tabra.activeTask',
  'tabra.abort', 'tabra.read', 'tabra.choose', 'tabra.stage', 'tabra.finalize', 'tabra.recordSaveResult',
  'tabra.inspect', 'tabra.templates',
  'tabra.queryTemplate', 'tabra.reviewTemplate', 'tabra.saveTemplate'];
