// Pasted images and inline video and audio of the open note. Images go to
// the note's attachment folder through the core and come back as Markdown;
// media plays from the media origin under a lease that is given back when
// the element goes away.
import { commands } from "../app/commands";
import { notify } from "../app/dom";
import { errorSentence } from "../app/errors";
import { viewerKind } from "../app/document-kinds";
import type { ImportedImage } from "../app/wire/notes";

export interface DocTarget {
  recentId: string;
  stableId: string;
}

const IMAGE_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);
const EXTENSION_OF: Record<string, string> = { "image/png": "png", "image/jpeg": "jpg", "image/gif": "gif", "image/webp": "webp" };
const MAX_BATCH = 10;

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) text += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(text);
}

// A pasted file keeps its name when it has an extension; a clipboard image
// without one ("image.png" from most sources) is named by its type.
export function attachmentName(file: { name: string; type: string }, index: number): string {
  if (/\.[A-Za-z0-9]+$/.test(file.name)) return file.name;
  return `pasted-${index + 1}.${EXTENSION_OF[file.type] ?? "png"}`;
}

// "![](attachments/a%20b-S/x.png)": spaces and parentheses escaped so the
// link survives Markdown.
export function imageMarkdown(relPath: string): string {
  const escaped = relPath.split("/").map((s) => encodeURIComponent(s)).join("/");
  return `![](${escaped})`;
}

export function imageFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  return Array.from(data.files).filter((f) => IMAGE_TYPES.has(f.type)).slice(0, MAX_BATCH);
}

export async function importImages(doc: DocTarget, files: File[]): Promise<ImportedImage[]> {
  const attachments = await Promise.all(
    files.map(async (file, i) => ({
      fileName: attachmentName(file, i),
      mimeType: file.type,
      bytesBase64: toBase64(new Uint8Array(await file.arrayBuffer())),
    })),
  );
  const receipt = await commands.knowledge_vault_import_image_attachments({
    command: { recentId: doc.recentId, stableId: doc.stableId, attachments },
  });
  return receipt.attachments;
}

// The images of the system clipboard as files, read through the async
// clipboard (in a paste gesture the page may read it).
export async function clipboardImages(read: () => Promise<ClipboardItem[]>): Promise<File[]> {
  const files: File[] = [];
  for (const item of await read()) {
    const type = item.types.find((t) => IMAGE_TYPES.has(t));
    if (!type || files.length >= MAX_BATCH) continue;
    files.push(new File([await item.getType(type)], "", { type }));
  }
  return files;
}

// Pasting images into `target` stores them and inserts their Markdown; the
// paste of anything else is left to the editor. WebKitGTK hands a paste of
// an image alone with empty clipboard data; such a paste reads the images
// from the clipboard itself. Returns the uninstaller.
export function installImagePaste(
  target: HTMLElement,
  current: () => DocTarget | null,
  // Asked when the paste arrives (the place it goes is the one at that
  // moment, not after the images are stored); gives what writes them there.
  insert: () => (markdown: string) => void,
  failed: (error: unknown) => void = () => undefined,
  read: () => Promise<ClipboardItem[]> = () => navigator.clipboard.read(),
): () => void {
  const store = (doc: DocTarget, files: File[], put: (markdown: string) => void) =>
    importImages(doc, files)
      .then((images) => put(images.map((i) => imageMarkdown(i.relPath)).join("\n")))
      .catch(failed);
  const onPaste = (event: ClipboardEvent) => {
    const doc = current();
    if (!doc) return;
    const files = imageFiles(event.clipboardData);
    if (files.length > 0) {
      event.preventDefault();
      void store(doc, files, insert());
      return;
    }
    if (event.clipboardData && event.clipboardData.types.length > 0) return;
    event.preventDefault();
    const put = insert();
    clipboardImages(read)
      .then((found) => (found.length > 0 ? store(doc, found, put) : undefined))
      .catch(failed);
  };
  target.addEventListener("paste", onPaste as EventListener, true);
  return () => target.removeEventListener("paste", onPaste as EventListener, true);
}

// One attachment image shown from its bytes (the page cannot read vault files).
export async function mountImagePreview(container: HTMLElement, doc: DocTarget, relPath: string): Promise<HTMLImageElement> {
  const preview = await commands.knowledge_vault_read_image_attachment({
    command: { recentId: doc.recentId, stableId: doc.stableId, relPath },
  });
  const img = document.createElement("img");
  img.className = "attachment-image";
  img.alt = relPath.split("/").pop() ?? "";
  img.dataset.relPath = relPath;
  img.src = `data:${preview.mimeType};base64,${preview.bytesBase64}`;
  container.append(img);
  return img;
}

// A lease's URL: the player (GStreamer in WebKitGTK) loads http only, so
// media elements use the media origin's http form; fetch and images use the
// scheme itself.
export function mediaUrl(leaseId: string, form: "player" | "scheme"): string {
  return form === "player" ? `http://ostrel-media.localhost/${leaseId}` : `ostrel-media://localhost/${leaseId}`;
}

// The vault path of an attachment image link ("attachments/{dir}/{name}",
// as pasted), or null for any other source.
export function attachmentPath(src: string): string | null {
  if (!src.startsWith("attachments/")) return null;
  try {
    const path = src.split("/").map((s) => decodeURIComponent(s)).join("/");
    return path.split("/").length === 3 ? path : null;
  } catch {
    return null;
  }
}

// Attachment images of rendered Markdown shown from their bytes: the page
// cannot load vault files by their path.
export async function showAttachmentImages(container: HTMLElement, doc: DocTarget): Promise<void> {
  const images = Array.from(container.querySelectorAll("img"));
  await Promise.all(
    images.map(async (img) => {
      const relPath = attachmentPath(img.getAttribute("src") ?? "");
      if (!relPath) return;
      const preview = await commands.knowledge_vault_read_image_attachment({
        command: { recentId: doc.recentId, stableId: doc.stableId, relPath },
      }).catch(() => null);
      if (preview) img.src = `data:${preview.mimeType};base64,${preview.bytesBase64}`;
    }),
  );
}

export interface InlineMedia {
  element: HTMLMediaElement;
  release(): void;
}

// A <video> or <audio> for an attachment ("" for the document itself). Its
// state is mirrored in data attributes (state, time, duration) so what the
// element did can be read from outside the page.
export async function mountInlineMedia(container: HTMLElement, doc: DocTarget, relPath: string): Promise<InlineMedia> {
  const receipt = await commands.knowledge_vault_open_video({
    command: { recentId: doc.recentId, stableId: doc.stableId, relPath },
  });
  const element = document.createElement(receipt.mimeType.startsWith("audio/") ? "audio" : "video");
  element.className = "inline-media";
  element.controls = true;
  element.preload = "metadata";
  element.dataset.leaseId = receipt.leaseId;
  element.dataset.state = "loading";
  const mirror = (state?: string) => {
    if (state) element.dataset.state = state;
    element.dataset.time = element.currentTime.toFixed(2);
    if (Number.isFinite(element.duration)) element.dataset.duration = element.duration.toFixed(2);
  };
  element.addEventListener("loadedmetadata", () => mirror("ready"));
  element.addEventListener("playing", () => mirror("playing"));
  element.addEventListener("seeked", () => {
    element.dataset.seeked = "true";
    mirror();
  });
  element.addEventListener("timeupdate", () => mirror());
  element.addEventListener("error", () => mirror("error"));
  element.src = mediaUrl(receipt.leaseId, "player");
  container.append(element);
  // A format the page cannot play still plays in the system's own player.
  const external = document.createElement("button");
  external.className = "btn btn-ghost inline-media-external";
  external.textContent = "用系统播放器打开";
  external.addEventListener("click", () => {
    void commands.knowledge_vault_open_video_external({ leaseId: receipt.leaseId }).catch((error: unknown) => {
      notify(errorSentence(error), "error", "无法用系统播放器打开");
    });
  });
  container.append(external);
  let released = false;
  return {
    element,
    release() {
      if (released) return;
      released = true;
      element.removeAttribute("src");
      element.load();
      element.remove();
      external.remove();
      void commands.knowledge_vault_release_video({ leaseId: receipt.leaseId }).catch(() => undefined);
    },
  };
}

// The players of a rendered note, by the element they were mounted in.
// Module-local: kept by this module, which mounts and releases them; no one else reads it.
const players = new WeakMap<HTMLElement, InlineMedia[]>();

export function releaseInlinePlayers(container: HTMLElement): void {
  for (const player of players.get(container) ?? []) player.release();
  players.delete(container);
}

const isMedia = (name: string) => viewerKind(name) === "media";

// The video and audio a rendered note names, each played in place: an
// attachment linked as the picker inserts it ([clip](attachments/…/clip.mp4))
// or a media file of the vault embedded as ![[clip.mp4]] (`fileId` finds
// its identity). The players of an earlier rendering are given back first.
export async function showInlinePlayers(container: HTMLElement, doc: DocTarget, fileId: (target: string) => Promise<string | null>): Promise<void> {
  releaseInlinePlayers(container);
  const mounted: InlineMedia[] = [];
  players.set(container, mounted);
  const current = () => players.get(container) === mounted;
  const spots: { link: Element; target: DocTarget; relPath: string }[] = [];
  for (const link of container.querySelectorAll("a[href]")) {
    const relPath = attachmentPath(link.getAttribute("href") ?? "");
    if (relPath && isMedia(relPath)) spots.push({ link, target: doc, relPath });
  }
  for (const link of container.querySelectorAll<HTMLElement>("a.wikilink")) {
    const target = link.dataset.target ?? "";
    const before = link.previousSibling;
    if (!isMedia(target) || !(before instanceof Text) || !before.data.endsWith("!")) continue;
    const stableId = await fileId(target).catch(() => null);
    if (!current()) return;
    if (!stableId) continue;
    before.data = before.data.slice(0, -1);
    spots.push({ link, target: { recentId: doc.recentId, stableId }, relPath: "" });
  }
  for (const spot of spots) {
    const box = document.createElement("span");
    box.className = "inline-player";
    spot.link.replaceWith(box);
    try {
      const player = await mountInlineMedia(box, spot.target, spot.relPath);
      if (!current()) return player.release();
      mounted.push(player);
    } catch (error) {
      if (!current()) return;
      // The link stays, with why it does not play.
      box.append(spot.link, document.createTextNode(`（无法在这里播放：${errorSentence(error)}）`));
    }
  }
}

// The link a picked video or audio file gets in the note.
export function mediaMarkdown(title: string, relPath: string): string {
  return `[${title.replace(/[\[\]]/g, "")}](${relPath.split("/").map((s) => encodeURIComponent(s)).join("/")})`;
}

// Images chosen in the file dialog, stored as the note's attachments; their
// Markdown, or null when none was chosen.
export function pickImages(doc: DocTarget): Promise<string | null> {
  return new Promise((resolve, reject) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = true;
    input.accept = [...IMAGE_TYPES].join(",");
    input.addEventListener("change", () => {
      const files = Array.from(input.files ?? []).filter((f) => IMAGE_TYPES.has(f.type)).slice(0, MAX_BATCH);
      if (files.length === 0) return resolve(null);
      importImages(doc, files).then((images) => resolve(images.map((i) => imageMarkdown(i.relPath)).join("\n")), reject);
    });
    input.addEventListener("cancel", () => resolve(null));
    input.click();
  });
}

// A video (with an optional cover) or an audio file chosen in the host's
// dialog and stored as the note's attachment; its link, or null when cancelled.
export async function pickMedia(doc: DocTarget, kind: "video" | "audio"): Promise<string | null> {
  const picked = await commands.knowledge_vault_pick_video({ recentId: doc.recentId, stableId: doc.stableId, mediaKind: kind });
  return picked ? mediaMarkdown(picked.title, picked.relPath) : null;
}
