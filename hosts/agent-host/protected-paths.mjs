// The protected names of platform/core/protected_names.json, the one list
// both programs compile in, as the folder tools apply them before anything
// reaches the native host: a refused name is never reached, a credential
// file is read only once the person allowed that read (in every mode) and
// never written, and a vault's app-private data is never written.
import { readFileSync } from 'node:fs';

const NAMES = JSON.parse(readFileSync(new URL('./protected-names.json', import.meta.url), 'utf8'));
const SIDE_FILES = ['-wal', '-shm', '-journal'];

const refused = (name) => NAMES.refused.some((base) => name === base
  || (name.startsWith(base) && SIDE_FILES.includes(name.slice(base.length))));
const listedOrPrefixed = (name, names, prefixes) => names.includes(name) || prefixes.some((p) => name.startsWith(p));

// What the last of `names` is, given the names before it.
function marksOfLast(names) {
  const name = names[names.length - 1];
  return {
    refused: refused(name),
    credential: listedOrPrefixed(name, NAMES.credentialNames, NAMES.credentialPrefixes)
      || NAMES.credentialPaths.some((path) => {
        const run = path.split('/');
        return run.length <= names.length && run.every((n, i) => names[names.length - run.length + i] === n);
      }),
    appPrivate: listedOrPrefixed(name, NAMES.appPrivateNames, NAMES.appPrivatePrefixes),
  };
}

// What an absolute path reaches through any of its names.
export function pathMarks(path) {
  const names = String(path).split('/').filter((n) => n !== '' && n !== '.');
  const marks = { refused: false, credential: false, appPrivate: false };
  for (let i = 1; i <= names.length; i += 1) {
    const last = marksOfLast(names.slice(0, i));
    marks.refused ||= last.refused;
    marks.credential ||= last.credential;
    marks.appPrivate ||= last.appPrivate;
  }
  return marks;
}
