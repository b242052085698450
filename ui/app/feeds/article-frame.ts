// The article view: a frame with every sandbox restriction (no script, no
// same origin, no forms, no navigation of the page) whose document carries
// its own policy allowing no script at all. The body arrives from the core
// already reduced to the allowlist; the frame is the second wall.

export const ARTICLE_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'";

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

export interface ArticleParts {
  title: string;
  meta: string;
  body: string; // allowlisted HTML from the core
}

export function articleDocument(parts: ArticleParts): string {
  return (
    "<!doctype html><html><head><meta charset=\"utf-8\">" +
    `<meta http-equiv="Content-Security-Policy" content="${ARTICLE_POLICY}">` +
    "<style>body{font:15px/1.7 -apple-system,'Noto Sans CJK SC',sans-serif;color:#1f2328;margin:24px 32px;max-width:720px}" +
    "h1{font-size:22px;line-height:1.3;margin:0 0 6px}.meta{color:#6e7781;font-size:12px;margin:0 0 18px}" +
    "img{max-width:100%}a{color:#0969da}</style></head><body>" +
    `<h1>${escapeHtml(parts.title)}</h1><p class="meta">${escapeHtml(parts.meta)}</p>` +
    `<article>${parts.body}</article></body></html>`
  );
}

export function articleFrame(parts: ArticleParts): HTMLIFrameElement {
  const frame = document.createElement("iframe");
  frame.className = "feed-article-frame";
  frame.setAttribute("sandbox", "");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.setAttribute("title", parts.title);
  frame.srcdoc = articleDocument(parts);
  return frame;
}
