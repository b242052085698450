// The document a task panel works on: an open note of a vault (opened as a
// task source at the version on disk, after the editor's text is saved) or
// a document open in the reader (whose session the reader owns).
import { api } from "../app/api";
import { commands } from "../app/commands";
import type { PanelContext } from "../app/shell/workspaces";
import { readerDocumentKey, vaultDocumentKey } from "./pending-saves";

const extension = (name: string) => (/\.([^./]+)$/.exec(name)?.[1] ?? "").toLowerCase();

function toBase64(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let binary = "";
  for (let i = 0; i < view.length; i += 0x8000) binary += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(binary);
}

// "sha256:" and hex, as the native side names contents.
async function digestOf(bytes: ArrayBuffer): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return "sha256:" + Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface TaskSource {
  // Which document (the pending saves are kept by it).
  key: string;
  title: string;
  // The file's extension, in lower case ("md", "docx", "pdf").
  format: string;
  // The reader session that holds the document, opened when needed. For a
  // task (`forTask`, the default) what an editor holds is written first;
  // otherwise the version on disk will do.
  session(forTask?: boolean): Promise<string>;
  // The text a result is compared with; null for documents that are not text.
  text(): Promise<string | null>;
  // The document's bytes as Base64, for documents that are not text.
  base64(): Promise<string | null>;
  // A copy was written beside the document.
  saved(): Promise<void>;
  // The document itself was rewritten (an in-place revision).
  rewritten(): Promise<void>;
  // Whether a file saved beside the document can be shown here, and showing it.
  opens(output: SavedOutput): boolean;
  open(output: SavedOutput): Promise<void>;
  // The panel is done with the session it opened.
  release(): Promise<void>;
}

// A file a save wrote: its name beside the document, and the reader's
// identity of it where the save reported one.
export interface SavedOutput {
  name: string;
  id: string | null;
}

// A document of a vault, by its identity.
export interface VaultDocument {
  recentId: string;
  stableId: string;
  relPath: string;
}

export interface VaultHooks {
  // Writes what an editor holds of the document before the task reads it.
  flush?(): Promise<void>;
  // A file was written beside the document.
  saved?(): Promise<void>;
  // The document itself was rewritten on disk.
  rewritten?(): Promise<void>;
  // Shows a document of the same vault.
  openPath?(relPath: string): Promise<void>;
}

export function vaultDocumentSource(doc: VaultDocument, hooks: VaultHooks = {}): TaskSource {
  let sessionId: string | null = null;
  let text: string | null = null;
  const releaseHeld = async () => {
    const id = sessionId;
    sessionId = null;
    // best effort: the session only lends bytes to read; one the release misses is held longer, nothing written rides on it.
    if (id) await commands.release_reader_pdf({ sessionId: id }).catch(() => {});
  };
  const folder = doc.relPath.includes("/") ? doc.relPath.slice(0, doc.relPath.lastIndexOf("/") + 1) : "";
  const format = extension(doc.relPath);
  let seen: string | null = null;
  let bytes: ArrayBuffer | null = null;
  // Openings and the release run one at a time, so two callers never open
  // two sessions and lose one, and a release finds what an opening held.
  let queue: Promise<unknown> = Promise.resolve();
  const inTurn = <T>(run: () => Promise<T>): Promise<T> => {
    const next = queue.then(run);
    // The queue only orders the runs; the caller of `next` sees its failure.
    queue = next.catch(() => {});
    return next;
  };
  // A note as the editor reads it; a Word file by its bytes, which are no text.
  const noteContent = async () => {
    const content = await api.read(doc.recentId, doc.stableId);
    return { version: content.objectRef?.revisionHint ?? "", digest: content.hash, text: content.text, bytes: null };
  };
  const fileContent = async () => {
    const content = await commands.knowledge_vault_read_bytes({ recentId: doc.recentId, stableId: doc.stableId });
    const read = Uint8Array.from(content.bytes).buffer as ArrayBuffer;
    return { version: content.revisionHint, digest: await digestOf(read), text: null, bytes: read };
  };
  const open = async (forTask: boolean) => {
    // The task reads the document from disk: what the editor holds is saved
    // first, and a session of an older version is given up for one of this one.
    if (forTask) await hooks.flush?.();
    const content = format === "md" ? await noteContent() : await fileContent();
    if (sessionId && seen === content.digest) return sessionId;
    await releaseHeld();
    const selection = await commands.knowledge_vault_open_tabra({
      recentId: doc.recentId,
      stableId: doc.stableId,
      sourceVersion: content.version,
      contentDigest: content.digest,
    });
    sessionId = selection.sessionId;
    seen = content.digest;
    text = content.text;
    bytes = content.bytes;
    return sessionId;
  };
  return {
    key: vaultDocumentKey(doc.recentId, doc.stableId),
    title: doc.relPath.split("/").pop() || doc.relPath,
    format,
    session: (forTask = true) => inTurn(() => open(forTask)),
    // A PDF is no task source; its text is what the reader extracts from it.
    text: async () => (format === "pdf" ? pdfTextOf((await fileContent()).bytes) : text),
    base64: async () => (bytes ? toBase64(bytes) : null),
    saved: async () => {
      await hooks.saved?.();
    },
    rewritten: async () => {
      await hooks.rewritten?.();
    },
    opens: () => Boolean(hooks.openPath),
    open: async (output) => {
      await hooks.openPath?.(folder + output.name);
    },
    release: () => inTurn(releaseHeld),
  };
}

// The open note of the knowledge workspace.
export function vaultSource(ctx: PanelContext): TaskSource | null {
  const doc = ctx.document();
  if (!doc) return null;
  return vaultDocumentSource(doc, {
    flush: () => ctx.flush(),
    saved: async () => {
      await ctx.noteCreated?.("");
    },
    openPath: (relPath) => ctx.openPath(relPath),
    rewritten: () => ctx.reload(),
  });
}

export interface ReaderDocument {
  sessionId: string;
  stableId: string;
  title: string;
  displayPath?: string;
}

// A PDF's text as the reader extracts it for search, its pages apart by a
// blank line; null for a PDF that holds no text.
export async function pdfTextOf(bytes: ArrayBuffer | null): Promise<string | null> {
  if (!bytes) return null;
  try {
    const { pdfText } = await import("../app/extraction/pdf-text");
    const result = await pdfText(new Uint8Array(bytes), async () => {});
    const text = result.segments.map((s) => s.text).join("\n\n").trim();
    return text === "" ? null : `${text}\n`;
  } catch {
    return null;
  }
}

// What the reader does for the panel of a file it opened.
export interface ReaderHooks {
  // Shows a file the reader knows by its identity; refuses when it cannot.
  openLocal?(stableId: string): Promise<void>;
}

export function readerSource(selection: ReaderDocument, hooks: ReaderHooks = {}): TaskSource {
  let bytes: Promise<ArrayBuffer | null> | null = null;
  // No bytes read as no text, which the callers take as a document they cannot read.
  const read = () => (bytes ??= commands.reader_pdf_bytes({ sessionId: selection.sessionId }).catch(() => null));
  const format = extension(selection.displayPath ?? selection.title);
  return {
    key: readerDocumentKey(selection.stableId),
    title: selection.title,
    format,
    session: async () => selection.sessionId,
    async text() {
      if (format === "pdf") return pdfTextOf(await read());
      if (format !== "md") return null;
      const got = await read();
      try {
        return got ? new TextDecoder("utf-8", { fatal: true }).decode(got) : null;
      } catch {
        return null;
      }
    },
    async base64() {
      const got = await read();
      return got ? toBase64(got) : null;
    },
    saved: async () => {},
    rewritten: async () => {},
    // A copy saved beside a file outside any vault is a file of the reader's
    // own: it opens by the identity its save reported.
    opens: (output) => Boolean(hooks.openLocal && output.id),
    open: async (output) => {
      if (!hooks.openLocal || !output.id) throw "reader_identity_missing";
      await hooks.openLocal(output.id);
    },
    release: async () => {},
  };
}
