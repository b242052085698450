// The web clipper in the window: "剪藏网页" asks for an address, shows the
// article the page holds (fetched by the desktop under its network rules,
// extracted by the runtime), and saves it into a vault as a note with its
// images; the "剪藏" settings section keeps the vault clips go to by
// default, stored by the runtime's web clipper application.
import type { NoteAccess } from "../note-access";
import { api } from "../api";
import type { VaultEntry } from "../wire/vault";
import { failureText } from "../app-common";
import { commands } from "../commands";
import { clear, dialog, h, notify } from "../dom";
import { ExtensionActivation } from "../extension-activation";
import { feed } from "../feeds/feed-api";
import { parentPath, baseName } from "../paths";

interface Settings {
  targetRecentId: string | null;
}

interface Preview {
  id: string;
  url: string;
  title?: string | null;
  siteName?: string | null;
  author?: string | null;
  excerpt?: string | null;
  imageCount: number;
  localImageCount: number;
}

interface Captured {
  status: string;
  receiptId: string;
  rawPath?: string;
  idempotentHit?: boolean;
}

// Module-local: the clipper application's activation, used only by the calls below.
const activation = new ExtensionActivation("ostrel.web-clipper");

async function clipper<T>(method: string, input: Record<string, unknown> = {}, again = true): Promise<T> {
  await activation.ensure();
  try {
    return await commands.vesko_rpc_v1<T>({ method, input });
  } catch (error) {
    // A runtime started again, or a lease run out, knows nothing of the
    // earlier activation: the clipper is enabled once more.
    if (!again || !(error instanceof Error) || error.message !== "web_clipper_inactive") throw error;
    activation.forget();
    return clipper<T>(method, input, false);
  }
}

export const readSettings = () => clipper<{ settings: Settings }>("capture.read").then((r) => r.settings);
export const saveSettings = (settings: Settings) =>
  clipper<{ settings: Settings }>("capture.commit", { settings, idempotencyKey: crypto.randomUUID() }).then((r) => r.settings);

function vaultSelect(vaults: VaultEntry[], chosen: string | null, id: string): HTMLSelectElement {
  const select = h("select", { id, class: "web-clip-vault", "aria-label": "保存到的知识库" }) as HTMLSelectElement;
  for (const v of vaults.filter((v) => v.availability === "ok")) {
    const option = h("option", { value: v.recentId }, v.displayName) as HTMLOptionElement;
    option.selected = v.recentId === chosen;
    select.append(option);
  }
  return select;
}

// An address a person may paste without its scheme.
export function clipAddress(text: string): string | null {
  const raw = text.trim();
  if (raw === "") return null;
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(raw) ? raw : `https://${raw}`;
  try {
    const url = new URL(withScheme);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

export async function showWebClip(notes: NoteAccess): Promise<void> {
  const [vaults, settings] = await Promise.all([api.listRecent(), readSettings().catch(() => ({ targetRecentId: null }))]);
  const address = h("input", { id: "web-clip-url", class: "input", type: "url", placeholder: "https://example.com/article", "aria-label": "网页地址" }) as HTMLInputElement;
  const select = vaultSelect(vaults, settings.targetRecentId ?? notes.vault() ?? null, "web-clip-vault");
  const shown = h("div", { class: "web-clip-preview", id: "web-clip-preview" });
  let preview: Preview | null = null;
  const fetchPreview = async (): Promise<boolean> => {
    const url = clipAddress(address.value);
    if (!url) {
      shown.textContent = "请输入以 http:// 或 https:// 开头的网页地址。";
      return false;
    }
    clear(shown);
    shown.append(h("p", { class: "muted" }, "正在读取网页…"));
    try {
      const earlier = preview;
      preview = await feed<Preview>("feed.web_clip.preview", { url });
      if (earlier) dropPreview(earlier);
    } catch (error) {
      preview = null;
      shown.textContent = failureText(error);
      return false;
    }
    clear(shown);
    shown.append(
      h("h3", { class: "web-clip-title" }, preview.title || preview.url),
      h("p", { class: "muted" }, [preview.siteName, preview.author].filter(Boolean).join(" · ")),
      h("p", { class: "web-clip-excerpt" }, (preview.excerpt ?? "").replace(/<[^>]*>/g, "")),
      h("p", { class: "muted web-clip-images" }, `图片 ${preview.localImageCount}/${preview.imageCount} 张将保存为附件`));
    return true;
  };
  const form = h("div", { class: "web-clip-form" },
    h("label", {}, "网页地址", address),
    h("button", { class: "btn btn-ghost", id: "web-clip-fetch", type: "button", onclick: () => void fetchPreview() }, "预览"),
    h("label", {}, "保存到", select),
    shown);
  address.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void fetchPreview();
    }
  });
  const view = dialog("剪藏网页", form, [{ label: "取消", value: "cancel" }, { label: "剪藏到知识库", value: "clip", kind: "primary" }], {
    wide: true,
    id: "web-clip",
    accept: async () => {
      if (!preview && !(await fetchPreview())) return false;
      const recentId = select.value;
      if (!recentId) {
        notify("请选择一个知识库。", "error", "无法剪藏");
        return false;
      }
      try {
        const signal = await feed<{ id: string }>("feed.web_clip.confirm", { previewId: preview!.id });
        const captured = await feed<Captured>("feed.capture.promote", { signalId: signal.id, recentId });
        await done(notes, recentId, captured, vaults);
        return true;
      } catch (error) {
        notify(failureText(error), "error", "剪藏没有完成");
        return false;
      }
    },
  });
  // A preview never clipped is dropped from the store with its images.
  void view.done.then((chosen) => {
    if (chosen !== "clip" && preview) dropPreview(preview);
  });
}

function dropPreview(preview: Preview): void {
  // best effort: the preview was never saved; the runtime cleans up one left behind.
  void feed("feed.web_clip.cleanup", { previewId: preview.id }).catch(() => undefined);
}

async function done(notes: NoteAccess, recentId: string, captured: Captured, vaults: VaultEntry[]): Promise<void> {
  const where = vaults.find((v) => v.recentId === recentId)?.displayName ?? "知识库";
  const relPath = captured.rawPath ?? "";
  if (captured.status !== "completed" || !relPath) {
    notify("剪藏已开始但还没有完成；再次剪藏同一网页会接着完成。", "error", "剪藏没有完成");
    return;
  }
  const open = async () => {
    const opened = await feed<{ relPath: string; objectRef?: { stableId: string } }>("feed.capture.open", { receiptId: captured.receiptId });
    const stableId = opened.objectRef?.stableId;
    if (notes.vault() === recentId && stableId) {
      notes.forgetFiles();
      await notes.open({ objectRef: { stableId }, relPath: opened.relPath, parentPath: parentPath(opened.relPath), name: baseName(opened.relPath), totalMatches: 0, matches: [] });
    }
  };
  notify(`已保存为“${relPath}”`, "info", `已剪藏到 ${where}`, notes.vault() === recentId ? { label: "打开", run: () => void open().catch((e) => notify(failureText(e), "error", "无法打开笔记")) } : undefined);
}

export function mountClipSettings(el: HTMLElement): void {
  const section = h("section", { class: "settings-section", id: "web-clip-settings" }, h("h3", {}, "剪藏"), h("p", { class: "muted" }, "正在读取…"));
  el.append(section);
  void (async () => {
    try {
      const [vaults, settings] = await Promise.all([api.listRecent(), readSettings()]);
      const select = vaultSelect(vaults, settings.targetRecentId, "web-clip-default-vault");
      select.prepend(h("option", { value: "" }, "当前打开的知识库"));
      if (!settings.targetRecentId) select.value = "";
      select.addEventListener("change", () => {
        void saveSettings({ targetRecentId: select.value || null })
          .then(() => notify("剪藏的默认知识库已保存。", "info"))
          .catch((error) => notify(failureText(error), "error", "无法保存设置"));
      });
      clear(section);
      section.append(h("h3", {}, "剪藏"),
        h("p", {}, "网页剪藏把网页中的文章保存为知识库中的 Markdown 笔记（位于 Inbox/Feed），图片一并保存为附件；笔记记录来源地址和剪藏时间。"),
        h("label", {}, "默认保存到", select));
    } catch (error) {
      clear(section);
      section.append(h("h3", {}, "剪藏"), h("p", { class: "muted" }, failureText(error)));
    }
  })();
}

export function installWebClip(notes: NoteAccess, root: HTMLElement): void {
  const footer = root.querySelector(".sidebar-footer");
  const button = h("button", { id: "open-web-clip", class: "btn btn-ghost footer-btn", onclick: () => void showWebClip(notes).catch((e) => notify(failureText(e), "error", "无法剪藏")) }, h("span", {}, "剪藏网页"));
  if (footer) footer.append(button);
}
