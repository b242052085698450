// Search narrowed by a property: which documents hold a property (by its
// key), and with a value that contains the typed text.
// Sent on the window when a property was saved: what was read may be stale.
export const PROPERTIES_CHANGED = "ostrel-properties-changed";

export interface PropertyRecord {
  stableId: string;
  values: Record<string, unknown>;
}

export interface PropertyCondition {
  key: string;
  value: string; // "" = the property is set at all
}

function textOf(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (Array.isArray(value)) return value.map(textOf).join("\n");
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

export function matches(record: PropertyRecord, condition: PropertyCondition): boolean {
  const text = textOf(record.values[condition.key]).trim();
  if (text === "") return false;
  const needle = condition.value.trim().toLocaleLowerCase();
  return needle === "" || text.toLocaleLowerCase().includes(needle);
}

export function matchingIds(records: PropertyRecord[], condition: PropertyCondition): Set<string> {
  return new Set(records.filter((r) => matches(r, condition)).map((r) => r.stableId));
}

// The keys in use, the most used first, then by name.
export function keysInUse(records: PropertyRecord[]): string[] {
  const counts = new Map<string, number>();
  for (const r of records) {
    for (const [key, value] of Object.entries(r.values)) if (textOf(value).trim() !== "") counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([k]) => k);
}
