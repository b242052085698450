// After the page's process stopped, the window loads the page again with
// the reason in its fragment: what happened is said once, and the fragment
// leaves the address.
const REASONS: Record<string, string> = {
  crashed: "窗口的页面意外停止了，Ostrel 已重新载入它。",
  memory: "窗口的页面占用内存过多被系统停止，Ostrel 已重新载入它。",
};

export function recoveryNotice(hash: string): string | null {
  const m = /^#recovered=([a-z-]+)$/.exec(hash);
  if (!m) return null;
  const what = REASONS[m[1]!] ?? "窗口的页面停止了，Ostrel 已重新载入它。";
  return `${what}没有保存的文字保留在草稿中，打开笔记时会回到编辑器；若又出现这种情况，请保存后重启 Ostrel。`;
}
