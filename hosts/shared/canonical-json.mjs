// The canonical JSON text that the native programs write too (their
// `canonical_json`), for digests and records both sides must reproduce
// byte for byte: no white space; object keys in UTF-8 byte order at every
// level; strings and numbers as JSON.stringify writes them. A member whose
// value is undefined is left out and an undefined array element is null,
// as JSON.stringify does.
//
// One file for every host: each host folder links to it, and the runtime
// folder holds it beside the hosts' own modules.

// UTF-8 byte order is code point order. UTF-16 code units, which the
// default sort compares, order the same except where a surrogate (a code
// point above U+FFFF) meets a unit from U+E000 to U+FFFF.
export function compareUtf8(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i += 1) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    const xs = x >= 0xd800 && x <= 0xdfff;
    const ys = y >= 0xd800 && y <= 0xdfff;
    if (xs !== ys) return xs ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

export function canonicalJson(value) {
  if (Array.isArray(value)) {
    return `[${value.map((v) => (v === undefined ? 'null' : canonicalJson(v))).join(',')}]`;
  }
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort(compareUtf8);
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}
