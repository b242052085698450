// The entry of an ordinary worker module: imports the module the runtime
// host names (a file of this bundle), runs its "run" export on the input
// and posts the result back as JSON text. An error ends the thread with it,
// which the host reports as the job's failure.
import { isMainThread, parentPort, workerData } from 'node:worker_threads';

export const BUNDLE_NAME = /^[a-z][a-z0-9-]*\.mjs$/;

export async function runModule(check = (value) => value) {
  const { module, input } = workerData;
  if (typeof module !== 'string' || !BUNDLE_NAME.test(module)) throw new Error('worker module name invalid');
  const loaded = await import(new URL(`./${module}`, import.meta.url));
  if (typeof loaded.run !== 'function') throw new Error(`${module} has no run export`);
  parentPort.postMessage(JSON.stringify(check(await loaded.run(input))));
}

if (!isMainThread && workerData && workerData.entry === 'ordinary') await runModule();
