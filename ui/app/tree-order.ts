// Sibling order in the tree: the vault's navigation order first, then the
// rest, folders before files, by name as a person reads it.

export interface Named {
  name: string;
  directory: boolean;
  // Vault-relative: what the stored order names (equal to the name at the top).
  relPath?: string;
}

const collator = new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" });

export function defaultCompare(a: Named, b: Named): number {
  if (a.directory !== b.directory) return a.directory ? -1 : 1;
  return collator.compare(a.name, b.name);
}

// `order` holds the vault-relative paths of one folder's children as
// stored; paths no longer present are skipped, entries it does not name
// follow in default order.
export function orderSiblings<T extends Named>(entries: readonly T[], order: readonly string[] | undefined): T[] {
  const rest = [...entries].sort(defaultCompare);
  if (!order || order.length === 0) return rest;
  const byName = new Map(rest.map((e) => [e.relPath ?? e.name, e]));
  const out: T[] = [];
  for (const name of order) {
    const e = byName.get(name);
    if (e) {
      out.push(e);
      byName.delete(name);
    }
  }
  for (const e of rest) if (byName.has(e.relPath ?? e.name)) out.push(e);
  return out;
}

// The children list after dragging `moved` before (or after) `target`
// among `names` (the folder's current visible order, as paths).
export function reorder(names: readonly string[], moved: string, target: string, after: boolean): string[] {
  if (moved === target) return [...names];
  const out = names.filter((n) => n !== moved);
  const at = out.indexOf(target);
  if (at < 0) return [...names];
  out.splice(after ? at + 1 : at, 0, moved);
  return out;
}
