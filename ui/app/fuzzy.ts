// Quick switch: every typed character must appear in order in the path;
// earlier, contiguous matches in the file name rank higher.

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

export function rankPaths(query: string, paths: readonly string[], limit = 50): string[] {
  const scored: { path: string; score: number }[] = [];
  for (const path of paths) {
    const score = fuzzyScore(query, path);
    if (score !== null) scored.push({ path, score });
  }
  scored.sort((a, b) => b.score - a.score || a.path.localeCompare(b.path));
  return scored.slice(0, limit).map((s) => s.path);
}
