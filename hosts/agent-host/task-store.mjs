// The durable side of document tasks: tasks, their jobs, their sources,
// the aborted requests and the saved templates, kept through a native host
// of their own (its registration is this file's, apart from the
// conversations' store), so a restart of this host finds the tasks whose
// saves the desktop still has to settle. Rows carry JSON text; a source's
// bytes go as Base64 in a row of their own, written once.
import { mkdirSync } from 'node:fs';

import { openNativeHost } from './protocol.mjs';
import { buildRecord, recordTable } from './records.mjs';
import { HostError } from './worker.mjs';

export const TASK_STORE_REGISTRATION = {
  schemaVersion: 1,
  schema: [
    'CREATE TABLE IF NOT EXISTS tabra_tasks(task_id TEXT PRIMARY KEY, body TEXT NOT NULL, created_at INTEGER NOT NULL)',
    'CREATE TABLE IF NOT EXISTS tabra_sources(task_id TEXT PRIMARY KEY, body TEXT NOT NULL)',
    'CREATE TABLE IF NOT EXISTS tabra_jobs(job_id TEXT PRIMARY KEY, task_id TEXT NOT NULL, body TEXT NOT NULL)',
    'CREATE INDEX IF NOT EXISTS tabra_jobs_task ON tabra_jobs(task_id)',
    'CREATE TABLE IF NOT EXISTS tabra_requests(request_id TEXT PRIMARY KEY, body TEXT NOT NULL)',
    'CREATE TABLE IF NOT EXISTS tabra_templates(template_id TEXT PRIMARY KEY, body TEXT NOT NULL, created_at INTEGER NOT NULL)',
  ],
  statements: [
    ['task.put', 'execute', 'INSERT OR REPLACE INTO tabra_tasks(task_id, body, created_at) VALUES(?1, ?2, ?3)'],
    ['task.list', 'query', 'SELECT task_id, body FROM tabra_tasks ORDER BY created_at, task_id'],
    ['task.exists', 'query', 'SELECT task_id FROM tabra_tasks WHERE task_id = ?1'],
    ['task.delete', 'execute', 'DELETE FROM tabra_tasks WHERE task_id = ?1'],
    ['source.put', 'execute', 'INSERT OR REPLACE INTO tabra_sources(task_id, body) VALUES(?1, ?2)'],
    ['source.get', 'query', 'SELECT body FROM tabra_sources WHERE task_id = ?1'],
    ['source.exists', 'query', 'SELECT task_id FROM tabra_sources WHERE task_id = ?1'],
    ['source.delete', 'execute', 'DELETE FROM tabra_sources WHERE task_id = ?1'],
    ['job.put', 'execute', 'INSERT OR REPLACE INTO tabra_jobs(job_id, task_id, body) VALUES(?1, ?2, ?3)'],
    ['job.ids', 'query', 'SELECT job_id FROM tabra_jobs WHERE task_id = ?1 ORDER BY rowid'],
    ['job.get', 'query', 'SELECT body FROM tabra_jobs WHERE job_id = ?1'],
    ['job.deleteTask', 'execute', 'DELETE FROM tabra_jobs WHERE task_id = ?1'],
    ['request.put', 'execute', 'INSERT OR REPLACE INTO tabra_requests(request_id, body) VALUES(?1, ?2)'],
    ['request.list', 'query', 'SELECT request_id, body FROM tabra_requests ORDER BY rowid'],
    ['template.put', 'execute', 'INSERT OR REPLACE INTO tabra_templates(template_id, body, created_at) VALUES(?1, ?2, ?3)'],
    ['template.list', 'query', 'SELECT body FROM tabra_templates ORDER BY created_at, template_id'],
  ].map(([id, kind, sql]) => ({ id, sql, kind })),
};

// The fields of a job that outlive the process; the rest (its abort, its
// model stream, its native host) belong to the running process only.
const JOB_FIELDS = recordTable(['jobId', 'taskId', 'state', 'phase', 'text', 'revision', 'generation', 'code', 'choice',
  'rejected', 'staged', 'outputDigest', 'verdict', 'saveReceipt', 'openResult', 'review', 'opaqueHandle',
  'authorization', 'stopCode']);
const TASK_FIELDS = recordTable(['taskId', 'requestId', 'kind', 'state', 'sequence', 'scopeRef', 'authorityFence',
  'assignments', 'runId', 'sessionId', 'jobId', 'generation', 'createdAt']);
// The events a restart keeps: every step but the stream's progress, the newest ones.
const KEPT_EVENTS = 200;

export const jobBody = (job) => JSON.stringify(buildRecord(JOB_FIELDS, job));

export function taskBody(task) {
  const events = task.events.filter((e) => e.kind !== 'job.progress').slice(-KEPT_EVENTS);
  return JSON.stringify({ ...buildRecord(TASK_FIELDS, task), events });
}

export function sourceBody(source) {
  const { bytes, ...rest } = source;
  return JSON.stringify({ ...rest, bytesBase64: Buffer.from(bytes).toString('base64') });
}

export function sourceFromBody(body) {
  const { bytesBase64, ...rest } = JSON.parse(body);
  return { ...rest, bytes: [...Buffer.from(String(bytesBase64 ?? ''), 'base64')] };
}

// The store over `open()`, which yields a native host bootstrapped with
// TASK_STORE_REGISTRATION. Writes go one after another in the order given.
export function taskStore(open) {
  let host = null;
  let chain = Promise.resolve();
  const connected = async () => {
    if (!host) host = open().catch((error) => {
      host = null;
      throw error instanceof HostError ? error : new HostError('storage_unavailable');
    });
    return host;
  };
  // `statements` may be a function of the native host that yields them.
  const write = (statements) => {
    const step = chain.then(async () => {
      const native = await connected();
      return native.batch(typeof statements === 'function' ? await statements(native) : statements);
    });
    // The queue only orders the writes; the caller of `step` sees its failure.
    chain = step.catch(() => {});
    return step;
  };

  return {
    async load() {
      const native = await connected();
      const tasks = [];
      for (const row of await native.query('task.list')) {
        const task = JSON.parse(row.body);
        const [source] = await native.query('source.get', [row.task_id]);
        if (!source) continue;
        task.source = sourceFromBody(source.body);
        task.jobs = [];
        for (const { job_id: jobId } of await native.query('job.ids', [row.task_id])) {
          const [job] = await native.query('job.get', [jobId]);
          if (job) task.jobs.push(JSON.parse(job.body));
        }
        tasks.push(task);
      }
      const requests = (await native.query('request.list')).map((r) => [r.request_id, JSON.parse(r.body)]);
      const templates = (await native.query('template.list')).map((r) => JSON.parse(r.body));
      return { tasks, requests, templates };
    },
    addTask: (task) => write([
      ['source.put', [task.taskId, sourceBody(task.source)], 1],
      ['task.put', [task.taskId, taskBody(task), task.createdAt], 1],
    ]),
    putTask: (task, jobs) => write([
      ['task.put', [task.taskId, taskBody(task), task.createdAt], 1],
      ...jobs.map((job) => ['job.put', [job.jobId, job.taskId, jobBody(job)], 1]),
    ]),
    // A delete must name the rows it removes: they are counted first, in the same turn of the queue.
    dropTask: (taskId) => write(async (native) => [
      ['job.deleteTask', [taskId], (await native.query('job.ids', [taskId])).length],
      ['source.delete', [taskId], (await native.query('source.exists', [taskId])).length],
      ['task.delete', [taskId], (await native.query('task.exists', [taskId])).length],
    ]),
    putRequest: (requestId, entry) => write([['request.put', [requestId, JSON.stringify(entry)], 1]]),
    putTemplate: (template) => write([['template.put', [template.templateId, JSON.stringify(template),
      template.createdAt ?? 0], 1]]),
    close: async () => {
      if (!host) return;
      try { (await host).close(); } catch { /* never opened */ }
    },
  };
}

// The store under `root`, through the native host program `program`.
export function nativeTaskStore(program, root) {
  return taskStore(async () => {
    try { mkdirSync(root, { recursive: true, mode: 0o700 }); } catch { /* the native host reports it */ }
    return openNativeHost(program, root, TASK_STORE_REGISTRATION);
  });
}
