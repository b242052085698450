// The part of JSON Schema (2020-12) the protocol schema uses: type, const,
// enum, required, properties, patternProperties, additionalProperties
// (false), oneOf and minLength. Returns the list of failures, empty when
// the value conforms.
const typeOf = (value) => {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (Number.isInteger(value)) return 'integer';
  return typeof value;
};

function matchesType(value, type) {
  const actual = typeOf(value);
  return actual === type || (type === 'number' && actual === 'integer');
}

export function validate(schema, value, path = '$') {
  const errors = [];
  if (schema.type && !matchesType(value, schema.type)) errors.push(`${path}: not ${schema.type}`);
  if ('const' in schema && JSON.stringify(schema.const) !== JSON.stringify(value)) errors.push(`${path}: not the constant`);
  if (schema.enum && !schema.enum.some((v) => JSON.stringify(v) === JSON.stringify(value))) errors.push(`${path}: not listed`);
  if (schema.minLength !== undefined && typeof value === 'string' && value.length < schema.minLength) {
    errors.push(`${path}: too short`);
  }
  if (typeOf(value) === 'object') {
    for (const key of schema.required ?? []) if (!(key in value)) errors.push(`${path}: missing ${key}`);
    for (const [key, sub] of Object.entries(schema.properties ?? {})) {
      if (key in value) errors.push(...validate(sub, value[key], `${path}.${key}`));
    }
    if (schema.additionalProperties === false) {
      const patterns = Object.keys(schema.patternProperties ?? {}).map((p) => new RegExp(p));
      for (const key of Object.keys(value)) {
        if (!(key in (schema.properties ?? {})) && !patterns.some((p) => p.test(key))) {
          errors.push(`${path}: unexpected ${key}`);
        }
      }
    }
  }
  if (schema.oneOf) {
    const passing = schema.oneOf.filter((sub) => validate(sub, value, path).length === 0).length;
    if (passing !== 1) errors.push(`${path}: matches ${passing} alternatives, not one`);
  }
  return errors;
}
