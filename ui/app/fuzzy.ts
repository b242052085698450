// Quick switch: every typed character must appear in order in the path;
// earlier, contiguous matches in the file name rank higher. A name that is
// the query, starts with it or holds it whole ranks above any scattered match.

export function fuzzyScore(query: string, path: string): number | null {
  const q = query.trim().toLowerCase();
  if (q === "") return 0;
  const p = path.toLowerCase();
  const nameStart = p.lastIndexOf("/") + 1;
  let score = 0;
  let from = 0;
  let last = -2;
  for (const ch of q) {
    if (ch === " ") continue;
    const at = p.indexOf(ch, from);
    if (at < 0) return null;
    score += at === last + 1 ? 3 : 1;
    if (at >= nameStart) score += 2;
    last = at;
    from = at + ch.length;
  }
  return score - p.length / 100;
}

// 3: the name (without its extension) is the query; 2: it starts with the
// query; 1: it holds the query; 0: the letters are scattered.
export function nameMatch(query: string, path: string): number {
  const q = query.trim().toLowerCase();
  if (q === "") return 0;
  const name = path.slice(path.lastIndexOf("/") + 1).toLowerCase();
  const dot = name.lastIndexOf(".");
  const bare = dot > 0 ? name.slice(0, dot) : name;
  if (bare === q || name === q) return 3;
  if (name.startsWith(q)) return 2;
  return name.includes(q) ? 1 : 0;
}

export function rankPaths(query: string, paths: readonly string[], limit = 50): string[] {
  const scored: { path: string; score: number; tier: number }[] = [];
  for (const path of paths) {
    const score = fuzzyScore(query, path);
    if (score !== null) scored.push({ path, score, tier: nameMatch(query, path) });
  }
  scored.sort((a, b) => b.tier - a.tier || b.score - a.score || a.path.localeCompare(b.path));
  return scored.slice(0, limit).map((s) => s.path);
}
