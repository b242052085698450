// An example worker module: the shape every module of the runtime manifest
// (dsh-worker-module.yaml) takes, for a developer adding one. A module
// exports "run", given the job's input and returning (or resolving to) a
// JSON value; it is started from its entry in a worker thread of its own,
// so it holds no state between jobs and never writes to standard output.
// This one counts a text's characters and lines.
export function run(input) {
  const text = input && typeof input.text === 'string' ? input.text : '';
  return { characters: [...text].length, lines: text === '' ? 0 : text.split('\n').length };
}
