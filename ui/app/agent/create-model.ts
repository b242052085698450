// The panel's 创作 mode without the page: what the agent is asked, the
// draft taken from its answer, the file name offered for it and the checks
// a name typed by the person must pass before the note is created.

export function createPrompt(request: string): string {
  return `请根据下面的要求写一篇新的笔记。用 Markdown 书写，只回答笔记的正文，不要加说明。\n\n要求：${request}`;
}

// An answer wrapped whole in one fenced block is unwrapped; anything else is the draft as it is.
export function draftOf(answer: string): string {
  const fenced = /^\s*```(?:markdown|md)?[ \t]*\n([\s\S]*?)\n```\s*$/i.exec(answer);
  const text = fenced ? fenced[1]! : answer.trim();
  return text.endsWith("\n") || text === "" ? text : `${text}\n`;
}

const NAME_LIMIT = 60;

function cleaned(text: string): string {
  return text.replace(/[\\/:*?"<>|#\u0000-\u001f]/g, " ").replace(/\s+/g, " ").trim().replace(/^\.+/, "").slice(0, NAME_LIMIT).trim();
}

// The draft's first heading, else the start of the request, as a file name.
export function suggestedName(draft: string, request: string): string {
  const heading = /^#{1,6}\s+(.+)$/m.exec(draft);
  const base = cleaned(heading ? heading[1]! : request) || "新笔记";
  return `${base}.md`;
}

// The name typed by the person, with ".md" added when it has no extension;
// null when it cannot be one file name inside the folder.
export function checkedName(typed: string): string | null {
  const name = typed.trim();
  if (!name || name.includes("/") || name.includes("\\") || name.startsWith(".") || /[\u0000-\u001f]/.test(name)) return null;
  return /\.[A-Za-z0-9]{1,8}$/.test(name) ? name : `${name}.md`;
}

// Where the new note goes: the folder of the open note.
export function notePath(openRelPath: string | null, name: string): string {
  const slash = openRelPath ? openRelPath.lastIndexOf("/") : -1;
  return slash > 0 ? `${openRelPath!.slice(0, slash)}/${name}` : name;
}
