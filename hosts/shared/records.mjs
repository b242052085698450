// Record tables: the fields of a record the hosts exchange or keep, declared
// once as {name, kind, required, default}, and the one way each record is
// checked, read and built from its table.
//
// Kinds: 'string', 'number' (finite), 'integer' (safe), 'boolean',
// 'object' (a plain object, not an array), 'array', and 'any' (any value
// JSON gives, null included). A field is present when its value is not
// undefined.
// - `isRecord(table, value)`: value is a non-array object whose required
//   fields are present and whose present fields have their kind; fields the
//   table does not name are left alone.
// - `readRecord(table, value)`: null unless `isRecord`; else a new object of
//   the declared fields only, in declared order, an absent field given its
//   default when it has one.
// - `buildRecord(table, values)`: the same object for values this host made
//   itself, whose failure is this host's own fault: a TypeError names the
//   field. Absent fields without a default are left out, so the record's
//   JSON text is the one JSON.stringify gives of those fields in order.
// - `required(kind, ...names)`: the declarations of required fields of one
//   kind, to list in a table beside others.
//
// One file for every host: each host folder links to it, and the runtime
// folder holds it beside the hosts' own modules.

const KINDS = {
  string: (v) => typeof v === 'string',
  number: (v) => typeof v === 'number' && Number.isFinite(v),
  integer: (v) => Number.isSafeInteger(v),
  boolean: (v) => typeof v === 'boolean',
  object: (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
  array: (v) => Array.isArray(v),
  any: () => true,
};

// A table from its fields, each a name or {name, kind, required, default};
// a bare name is an optional field of any kind. A default is copied into
// each record as it is, so it must be a value no caller changes (a string,
// a number, a boolean or null).
export function recordTable(fields) {
  const seen = new Set();
  return Object.freeze(fields.map((field) => {
    const declared = typeof field === 'string' ? { name: field } : field;
    const { name, kind = 'any', required = false } = declared;
    if (typeof name !== 'string' || name === '' || seen.has(name)) {
      throw new TypeError(`record field name ${JSON.stringify(name)} is empty or twice`);
    }
    if (!Object.hasOwn(KINDS, kind)) throw new TypeError(`record field ${name} has no kind ${kind}`);
    const hasDefault = Object.hasOwn(declared, 'default');
    if (hasDefault && (required || (declared.default !== null && typeof declared.default === 'object'))) {
      throw new TypeError(`record field ${name} has a default it cannot keep`);
    }
    seen.add(name);
    return Object.freeze({ name, kind, required: Boolean(required), hasDefault, default: declared.default });
  }));
}

export function required(kind, ...names) {
  return names.map((name) => ({ name, kind, required: true }));
}

// The first field of `value` the table refuses, or null.
function refused(table, value) {
  if (!KINDS.object(value)) return '(the record itself)';
  for (const field of table) {
    const item = value[field.name];
    if (item === undefined) {
      if (field.required) return field.name;
    } else if (!KINDS[field.kind](item)) {
      return field.name;
    }
  }
  return null;
}

function declaredFields(table, value) {
  const out = {};
  for (const field of table) {
    const item = value[field.name];
    if (item !== undefined) out[field.name] = item;
    else if (field.hasDefault) out[field.name] = field.default;
  }
  return out;
}

export function isRecord(table, value) {
  return refused(table, value) === null;
}

export function readRecord(table, value) {
  return isRecord(table, value) ? declaredFields(table, value) : null;
}

export function buildRecord(table, values) {
  const field = refused(table, values);
  if (field !== null) throw new TypeError(`record field ${field} is missing or of another kind`);
  return declaredFields(table, values);
}
