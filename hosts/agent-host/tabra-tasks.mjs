// Document tasks in the agent host: the "tabra.*" methods. A task works on
// the source snapshot the desktop sends (a Markdown note, a Word document or
// a PDF's extracted text, with digest and revision hint); each begin or
// resume starts a job (task-jobs.mjs) whose progress goes into the task's
// event list, which the desktop reads by sequence. A completed job is
// reviewed (read, choose), staged and finalized into a candidate
// (task-candidates.mjs) that the desktop verifies and saves. With a store
// (task-store.mjs) tasks, jobs and templates outlive this process: a
// restart finds them as they were, a job that was running then as failed.
import { randomUUID } from 'node:crypto';

import { nowMillis } from './clock.mjs';
import { changeCounts, lineChanges } from './task-changes.mjs';
import { agentTasks } from './task-agent.mjs';
import { candidateOf, planDigest } from './task-candidates.mjs';
import { TASK_KINDS, jobRunner } from './task-jobs.mjs';
import { SKILL_OF, loadSkill } from './task-skills.mjs';
import { formatOf, outputFormatOf, sameSource, sourceOf, sourceText } from './task-sources.mjs';
import { visualVerifier } from './task-verifier.mjs';
import { HostError } from './worker.mjs';

const EVENT_LIMIT = 10_000;
const TEMPLATE_LIMIT = 256;
// The tasks kept at most; the oldest goes when a new one begins.
export const TASK_LIMIT = 50;

function requireText(input, key) {
  if (!input || typeof input[key] !== 'string' || input[key].length === 0) throw new HostError('protocol_error');
  return input[key];
}

// The task methods, and the start of a task the agent asks for from a
// conversation (task-agent.mjs).
export function tabraTasks({ principal, desktopRequest, skillRoot, store = null }) {
  const tasks = new Map(); // taskId -> task
  const jobs = new Map(); // jobId -> job
  const byRequest = new Map(); // requestId -> taskId, or { reserved: source }
  const templates = new Map(); // templateId -> template
  const verifier = visualVerifier(desktopRequest);

  const notStored = (what, taskId, error) =>
    process.stderr.write(`agent-host: task ${taskId} ${what}: ${error?.code ?? error?.message ?? error}\n`);

  // Tasks changed since they were last written; written together, in order.
  const dirty = new Set();
  const touch = (task) => {
    if (!store) return;
    if (dirty.size === 0) setImmediate(() => flush());
    dirty.add(task.taskId);
  };
  function flush() {
    if (!store) return Promise.resolve();
    const writes = [...dirty].map((taskId) => tasks.get(taskId)).filter(Boolean).map((task) => {
      dirty.delete(task.taskId);
      return store.putTask(task, [...jobs.values()].filter((job) => job.taskId === task.taskId));
    });
    dirty.clear();
    const done = Promise.all(writes).catch(() => { throw new HostError('storage_unavailable'); });
    return done;
  }

  function record(task, kind, payload = {}) {
    if (task.events.length >= EVENT_LIMIT) task.events.shift();
    task.sequence += 1;
    task.events.push({ sequence: task.sequence, kind, jobId: task.jobId, payload, at: nowMillis() });
    if (kind !== 'job.progress') touch(task);
  }

  // What the store holds, taken in once before the first method is served.
  // A job that was running when the process ended cannot go on: it failed.
  function restore({ tasks: stored, requests, templates: saved }) {
    for (const { jobs: storedJobs, ...task } of stored) {
      task.onSettled = null;
      tasks.set(task.taskId, task);
      byRequest.set(task.requestId, task.taskId);
      for (const body of storedJobs) {
        const job = { ...body, skill: loadSkill(task.kind, skillRoot), abort: new AbortController(), stop: () => {} };
        jobs.set(job.jobId, job);
        if (job.state === 'running') {
          job.state = 'failed';
          job.code = 'outcome_unknown';
          if (task.jobId === job.jobId) {
            task.state = 'failed';
            record(task, 'job.failed', { code: 'outcome_unknown' });
          }
        }
      }
    }
    for (const [requestId, entry] of requests) if (!byRequest.has(requestId)) byRequest.set(requestId, entry);
    for (const template of saved) templates.set(template.templateId, template);
  }
  let loading = null;
  const loaded = () => {
    if (!store) return Promise.resolve();
    if (!loading) {
      loading = store.load().then(restore).catch((error) => {
        loading = null;
        throw error instanceof HostError ? error : new HostError('storage_unavailable');
      });
    }
    return loading;
  };

  // The oldest tasks beyond the limit go, with their jobs.
  function prune() {
    const order = [...tasks.values()].sort((a, b) => (a.createdAt ?? 0) - (b.createdAt ?? 0));
    for (const task of order.slice(0, Math.max(0, order.length - TASK_LIMIT))) {
      if (task.state === 'running') continue;
      tasks.delete(task.taskId);
      dirty.delete(task.taskId);
      byRequest.delete(task.requestId);
      for (const [jobId, job] of jobs) if (job.taskId === task.taskId) jobs.delete(jobId);
      // A task the store still holds comes back at the next start and is pruned with the next new one.
      if (store) store.dropTask(task.taskId).catch((error) => notStored('not dropped', task.taskId, error));
    }
  }

  const taskRecord = (task) => ({
    taskId: task.taskId, requestId: task.requestId, jobId: task.jobId, kind: task.kind, state: task.state,
    runId: task.runId ?? null,
    documentId: task.source.documentId, revisionHint: task.source.revisionHint, format: task.source.format ?? null,
    sequence: task.sequence,
  });

  // The job as the desktop and the UI read it: its text, where its review
  // stands, and what the desktop's save and status checks compare.
  function jobRecord(job) {
    const task = tasks.get(job.taskId);
    return {
      jobId: job.jobId, taskId: job.taskId, kind: task.kind, state: job.state, text: job.text,
      code: job.code ?? null, revision: job.revision, choice: job.choice ?? null, staged: Boolean(job.staged),
      phase: job.phase, format: outputFormatOf(task.source),
      sourceStableId: task.source.documentId, sourceDigest: task.source.contentDigest,
      review: { revision: job.revision, generation: job.generation, candidateDigest: planDigest(task) },
      verified: job.phase === 'verified' ? { outputDigest: job.outputDigest } : null,
      visualReport: job.verdict ? job.verdict.report : null,
      skill: job.skill.skill, skillAvailable: Boolean(job.skill.text),
    };
  }

  function finish(task, job, state, code) {
    if (job.state !== 'running') return;
    job.state = state;
    job.code = code;
    if (state === 'completed') job.phase = 'review';
    task.state = state;
    record(task, `job.${state}`, code ? { code } : { length: job.text.length });
    if (task.onSettled) {
      const settled = task.onSettled;
      task.onSettled = null;
      Promise.resolve(settled(job, task)).then((outcome) => record(task, 'job.settled', outcome ?? {}))
        // The job has ended in its own state already; a failing hook only leaves its outcome out of the events.
        .catch(() => {});
    }
  }

  const runJob = jobRunner({ principal, desktopRequest, record, finish });

  function startJob(host, task) {
    task.generation = (task.generation ?? 0) + 1;
    const job = {
      jobId: randomUUID(), taskId: task.taskId, state: 'running', phase: 'running', text: '', revision: 1,
      generation: task.generation, skill: loadSkill(task.kind, skillRoot), abort: new AbortController(), stopCode: null,
    };
    // Stops the job's model stream and every wait of the job; the first reason stays.
    job.stop = (code) => {
      if (job.stopCode) return;
      job.stopCode = code;
      // best effort: the abort below ends the job's waits either way; the cancel frees the model stream sooner.
      if (job.invocation && job.native) job.native.request('model.cancel', job.invocation).catch(() => {});
      job.abort.abort();
    };
    job.host = host;
    jobs.set(job.jobId, job);
    task.jobId = job.jobId;
    task.state = 'running';
    record(task, 'job.started', { kind: task.kind, skill: job.skill.skill, skillAvailable: Boolean(job.skill.text) });
    setImmediate(() => runJob(host, task, job));
    return job;
  }

  // An abort runs without a native host of its own: the job's is used.
  async function cancelJob(host, job) {
    const task = tasks.get(job.taskId);
    if (job.state === 'running') {
      if (!job.native) job.native = host ?? job.host;
      job.stop('cancelled');
      finish(task, job, 'cancelled', 'cancelled');
    } else if (job.phase !== 'verified') {
      // A cancelled review: a verification still waiting ends too.
      job.abort.abort();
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
  const reviewable = (job, input) => {
    const task = taskOf(job.taskId);
    if (!sameSource(task.source, sourceOf(input))) throw new HostError('stale_source');
    if (job.state !== 'completed' || job.rejected) throw new HostError('job_unavailable');
    return task;
  };

  // The changes of a job against its source text; none for a source that cannot be read.
  function changesOf(task, job) {
    let before = '';
    try { before = sourceText(task.source); } catch { return null; }
    const changes = lineChanges(before, job.text);
    return { ...changeCounts(changes), blocks: changes };
  }

  // The person's requests, a saved template ({templateId}) standing for the
  // requests it was saved with.
  const withTemplates = (assignments) => assignments.flatMap((a) => {
    const template = a && typeof a === 'object' && typeof a.templateId === 'string' ? templates.get(a.templateId) : null;
    return template ? template.assignments : [a];
  });

  // A new task on `source` with its first job running.
  function startTask(host, { kind, source, requestId = randomUUID(), assignments = [], scopeRef, authorityFence,
    runId = null, sessionId = null, onSettled = null }) {
    formatOf(source);
    const task = {
      taskId: randomUUID(), requestId, kind, source, state: 'running', events: [], sequence: 0,
      scopeRef, authorityFence, assignments: withTemplates(assignments), runId, sessionId, onSettled,
      createdAt: nowMillis(),
    };
    tasks.set(task.taskId, task);
    byRequest.set(requestId, task.taskId);
    // The task runs on here; the log says the store missed it, as a later start would not find it whole.
    if (store) store.addTask(task).catch((error) => notStored('not stored', task.taskId, error));
    prune();
    record(task, 'task.started', { kind, documentId: source.documentId, format: source.format ?? null, runId });
    startJob(host, task);
    return task;
  }

  const kinds = () => TASK_KINDS.map((kind) => {
    const skill = loadSkill(kind, skillRoot);
    return { kind, skill: skill.skill, skillAvailable: Boolean(skill.text) };
  });

  const agent = agentTasks({ desktopRequest, startTask });
  const methods = {
    // Answered at once from what the verifier last showed.
    'tabra.health': async () => ({ visualVerifier: verifier.health() }),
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
      if (!TASK_KINDS.includes(input.kind) || !Array.isArray(input.assignments)) throw new HostError('protocol_error');
      formatOf(source);
      const existing = byRequest.get(requestId);
      if (typeof existing === 'string') return taskRecord(taskOf(existing));
      // A withdrawn request begins nothing; the desktop hears a code it knows,
      // the one an aborted task's resume gives too.
      if (existing && existing.aborted) throw new HostError('job_unavailable');
      const task = startTask(host, { ...input, source, requestId });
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
      // The run's own task first (one the agent started), else the document's running one.
      const all = [...tasks.values()].reverse().filter((t) => t.source.documentId === source.documentId);
      const active = all.find((t) => typeof input.runId === 'string' && t.runId === input.runId) ??
        all.find((t) => t.state === 'running');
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
        if (store) await store.putRequest(requestId, { aborted: true });
      }
      return { requestId, aborted: true };
    },
    'tabra.resume': async (input, host) => {
      const task = taskOf(requireText(input, 'requestId'));
      const source = sourceOf(input);
      if (!sameSource(task.source, source)) throw new HostError('stale_source');
      if (task.state === 'running' || task.state === 'aborted') throw new HostError('job_unavailable');
      task.authorityFence = input.authorityFence;
      if (typeof input.sessionId === 'string') task.sessionId = input.sessionId;
      record(task, 'task.resumed');
      startJob(host, task);
      return taskRecord(task);
    },
    'tabra.read': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      const out = jobRecord(job);
      if (input.changes === true && job.state === 'completed') out.changes = changesOf(taskOf(job.taskId), job);
      return out;
    },
    // The person's choice on a completed job's result: {text} puts their
    // edited text in its place, {accept: false} drops the result. Each
    // choice is a new review revision; one for an older revision is stale.
    'tabra.choose': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      if (input.revision !== job.revision) throw new HostError('revision_conflict');
      if (job.state !== 'completed') throw new HostError('job_unavailable');
      const choice = input.choice ?? null;
      if (choice !== null && (typeof choice !== 'object' || Array.isArray(choice))) throw new HostError('protocol_error');
      if (choice && Object.hasOwn(choice, 'text')) {
        if (typeof choice.text !== 'string' || choice.text.length > 1_000_000) throw new HostError('protocol_error');
        job.text = choice.text;
      }
      job.rejected = Boolean(choice && choice.accept === false);
      job.choice = choice;
      job.revision += 1;
      job.phase = 'review';
      job.staged = false;
      record(taskOf(job.taskId), 'job.chosen', { revision: job.revision });
      return jobRecord(job);
    },
    // The result staged for saving: the bytes it would be, and its changes.
    'tabra.stage': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      const task = reviewable(job, input);
      job.staged = true;
      touch(task);
      return { ...jobRecord(job), changes: changesOf(task, job) };
    },
    // The reviewed result as a candidate the desktop verifies and saves
    // beside the source or in its place.
    'tabra.finalize': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      const task = reviewable(job, input);
      if (input.reviewRevision !== job.revision) throw new HostError('revision_conflict');
      try {
        return await candidateOf(verifier, task, job);
      } finally {
        touch(task);
      }
    },
    'tabra.recordSaveResult': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      if (!input.receipt || typeof input.receipt !== 'object') throw new HostError('protocol_error');
      job.saveReceipt = input.receipt;
      if (typeof input.openResult === 'string') job.openResult = input.openResult;
      record(taskOf(job.taskId), 'job.saveRecorded', { status: input.receipt.status ?? null });
      return { jobId: job.jobId, recorded: true };
    },
    'tabra.inspect': async (input) => {
      const source = sourceOf(input);
      let readable = null;
      try {
        readable = { textLength: sourceText(source).length };
      } catch (error) {
        readable = { code: error instanceof HostError ? error.code : 'internal_error' };
      }
      return { documentId: source.documentId, format: source.format, byteSize: source.byteSize,
        outputFormat: SOURCE_OUTPUT(source), ...readable, kinds: kinds(), visualVerifier: await verifier.current() };
    },
    'tabra.templates': async () => ({ templates: [...templates.values()], kinds: kinds() }),
    'tabra.queryTemplate': async (input) => {
      const jobId = requireText(input, 'jobId');
      const job = jobs.get(jobId);
      return { jobId, template: [...templates.values()].find((t) => t.jobId === jobId) ?? null,
        review: job ? job.review ?? null : null, revision: job ? job.revision : null };
    },
    'tabra.reviewTemplate': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      if (input.revision !== job.revision) throw new HostError('revision_conflict');
      if (!input.review || typeof input.review !== 'object') throw new HostError('protocol_error');
      job.review = input.review;
      touch(taskOf(job.taskId));
      return { jobId: job.jobId, reviewed: true, revision: job.revision };
    },
    // A job's request kept as a template: its kind and the person's words,
    // named by them, to begin later tasks with.
    'tabra.saveTemplate': async (input) => {
      const job = jobOf(requireText(input, 'jobId'));
      const task = taskOf(job.taskId);
      if (input.revision !== job.revision) throw new HostError('revision_conflict');
      if (templates.size >= TEMPLATE_LIMIT) throw new HostError('resource_limit');
      const source = sourceOf(input);
      const review = job.review && typeof job.review === 'object' ? job.review : {};
      const name = typeof review.name === 'string' && review.name.trim() !== '' ? review.name.trim().slice(0, 200)
        : `${task.kind} template`;
      const template = { templateId: randomUUID(), jobId: job.jobId, kind: task.kind, name,
        assignments: task.assignments.filter((a) => typeof a === 'string'), skill: SKILL_OF[task.kind] ?? null,
        documentId: source.documentId, revision: job.revision, createdAt: nowMillis() };
      if (store) await store.putTemplate(template);
      templates.set(template.templateId, template);
      return template;
    },
  };
  // Every method but the health answer waits for the store to be taken in,
  // and answers once what it changed is written.
  const durable = Object.fromEntries(Object.entries(methods).map(([name, method]) => [name,
    name === 'tabra.health' ? method : async (input, host) => {
      await loaded();
      const result = await method(input, host);
      await flush();
      return result;
    }]));
  const documentTask = async (...args) => {
    await loaded();
    return agent.documentTask(...args);
  };
  // Closing: a failed flush leaves the tasks as the store last took them; nobody is left to answer.
  return { methods: durable, documentTask, close: () => flush().catch(() => {}).then(() => store && store.close()) };
}

export const tabraMethods = (options) => tabraTasks(options).methods;

const SOURCE_OUTPUT = (source) => {
  try { return outputFormatOf(source); } catch { return null; }
};

// Methods of this module that need no native host.
export const TABRA_LOCAL = ['tabra.health', 'tabra.reserveProofread', 'tabra.events', 'tabra.task', 'tabra.activeTask',
  'tabra.abort', 'tabra.read', 'tabra.choose', 'tabra.stage', 'tabra.finalize', 'tabra.recordSaveResult',
  'tabra.inspect', 'tabra.templates',
  'tabra.queryTemplate', 'tabra.reviewTemplate', 'tabra.saveTemplate'];
