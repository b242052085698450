import { api } from "./api";
import type { VaultEntry } from "./wire/vault";
import { clear, confirmDialog, dialog, h, notify, promptDialog, withProgress } from "./dom";
import { icon } from "./icons";
import { isMarkdown, parentPath } from "./paths";
import { mountTaskConsents } from "../tasks/task-progress";
import { mountTaskSaveHost } from "../tasks/task-save-host";
import { HOME_CONFIRMED_KEY, LAST_VAULT_KEY, LAST_DOC_KEY, failureText, type TextJump } from "./app-common";
import type { KeyValueStore } from "./drafts";
import type { NoteAccess } from "./note-access";
import type { VaultSession } from "./vault-session";
import type { FileTree, TreeListing } from "./file-tree";
import type { EditorSession } from "./editor-session";
import type { RightPanel } from "./shell/right-panel";
import type { Tab, TabStrip } from "./tabs";
import type { Shell } from "./shell/workspaces";
import type { WindowSession, WindowSessionRecord } from "./window-session";
import { extractionRunner } from "./extraction/extraction-runner";
import { offerPendingMoves, showPendingMoves, type PendingMovesHost } from "./moves/pending-moves";

// Showing another vault resets what belongs to the one left: its tree, tabs,
// open note, search and panel; the last note read comes back with it.
export interface VaultListHost extends TreeListing, PendingMovesHost {
  readonly vaults: Pick<VaultSession, "current" | "list" | "listed" | "show">;
  readonly tree: TreeListing["tree"] & Pick<FileTree, "forgetFiles" | "listing" | "reset" | "select">;
  readonly notes: NoteAccess;
  readonly root: HTMLElement;
  readonly storage: KeyValueStore | null;
  readonly session: Pick<EditorSession, "closed" | "doc" | "loadEditor">;
  readonly tabs: Pick<TabStrip, "adopt" | "park" | "unpark">;
  readonly panel: Pick<RightPanel, "refresh">;
  readonly windowSession: Pick<WindowSession, "current" | "load" | "vaultShown">;
  readonly shell: Pick<Shell, "show">;
  openNote(stableId: string, relPath: string, jump?: TextJump): Promise<void>;
  leaveDocument(): Promise<boolean>;
  clearSearch(): void;
  renderDocument(): void;
  reloadTree(): Promise<void>;
}

// The vault to open at start: the last one if it is still there, else Home.
export function startVault(vaults: readonly VaultEntry[], last: string | null | undefined, home: VaultEntry | null): VaultEntry | null {
  return vaults.find((v) => v.recentId === last && v.availability === "ok") ?? home ?? vaults[0] ?? null;
}

export async function start(app: VaultListHost): Promise<void> {
  mountTaskConsents(document.body);
  mountTaskSaveHost(document.body);
  app.session.loadEditor().catch((error: unknown) => notify(failureText(error), "error", "编辑器无法加载"));
  const session = app.windowSession.load();
  let home: VaultEntry | null = null;
  try {
    home = (await api.resolveHome()).vault;
  } catch (error) {
    notify(failureText(error), "error", "无法准备主知识库");
  }
  let starter: StarterOffer | null = null;
  if (home && app.storage?.getItem(HOME_CONFIRMED_KEY) !== home.recentId) {
    const confirmed = await confirmHome(app, home);
    if (confirmed) ({ vault: home, starter } = confirmed);
  }
  await refreshVaults(app);
  // A first install shows the help centre at the document its receipt names;
  // the Home vault is one switch away, and later starts reopen the last vault.
  if (starter) await openStarter(app, starter);
  if (starter && app.vaults.current) return;
  // The window as the last session left it: each vault's tabs, the vault
  // and the workspace shown.
  const record = await session;
  await adoptTabs(app, record);
  const last = record.vault ?? app.storage?.getItem(LAST_VAULT_KEY);
  const pick = startVault(app.vaults.list, last, home);
  if (record.workspace) app.shell.show(record.workspace);
  if (pick) await openVault(app, pick);
  // No vault to show: the tree, emptied, says so and offers to open one.
  else app.tree.reset();
}

// A tab's note as it is now: its path where it moved, null once it is gone.
async function stillThere(recentId: string, tab: Tab): Promise<Tab | null> {
  try {
    if (isMarkdown(tab.relPath)) return { ...tab, relPath: (await api.read(recentId, tab.stableId)).relPath ?? tab.relPath };
    const found = (await api.list(recentId, parentPath(tab.relPath))).find((n) => n.objectRef?.stableId === tab.stableId);
    return found ? { ...tab, relPath: found.relPath } : null;
  } catch {
    return null;
  }
}

async function adoptTabs(app: VaultListHost, record: WindowSessionRecord): Promise<void> {
  await Promise.all(Object.entries(record.vaults).map(async ([recentId, v]) => {
    if (!app.vaults.list.some((e) => e.recentId === recentId && e.availability === "ok")) return;
    const tabs = (await Promise.all(v.tabs.map((t) => stillThere(recentId, t)))).filter((t): t is Tab => t !== null);
    app.tabs.adopt(recentId, tabs);
  }));
}

async function openStarter(app: VaultListHost, starter: StarterOffer): Promise<void> {
  const vault = app.vaults.list.find((v) => v.recentId === starter.vault.recentId) ?? starter.vault;
  if (app.vaults.current?.recentId !== vault.recentId) await openVault(app, vault);
  if (app.vaults.current?.recentId === vault.recentId) await openByPath(app, starter.documentPath);
}

type StarterOffer = { vault: VaultEntry; documentPath: string };

// Opens a note named by its vault-relative path, through the tree's listing.
export async function openByPath(app: VaultListHost, relPath: string): Promise<void> {
  if (!app.vaults.current) return;
  const folder = parentPath(relPath);
  await app.tree.reveal(folder);
  const node = app.tree.listing(folder)?.find((n) => n.relPath === relPath);
  if (node?.objectRef) await app.openNote(node.objectRef.stableId, node.relPath);
  else notify(`找不到“${relPath}”，它可能已被移动或删除。可以在文件树中找找看。`, "info");
}

export async function confirmHome(app: Pick<VaultListHost, "storage">, proposal: VaultEntry): Promise<{ vault: VaultEntry; starter: StarterOffer | null } | null> {
  const body = h("div", { class: "welcome" },
    h("p", {}, "Ostrel 把你的笔记保存为普通的 Markdown 文件。主知识库将放在："),
    h("p", { class: "location" }, proposal.displayLocation),
    h("p", { class: "muted" }, "你也可以新建一个空白知识库，或选择已有的文件夹。"));
  for (;;) {
    const d = dialog<"accept-proposal" | "create-fresh" | "pick">("欢迎使用 Ostrel", body, [
      { label: "选择其他文件夹…", value: "pick" },
      { label: "新建空白知识库", value: "create-fresh" },
      { label: "使用此位置", value: "accept-proposal", kind: "primary" },
    ], { id: "welcome" });
    const choice = (await d.done) ?? "accept-proposal";
    try {
      const receipt = await withProgress("正在准备知识库…", () => api.confirmHome(choice));
      if (!receipt) continue; // the folder dialog was cancelled: ask again
      app.storage?.setItem(HOME_CONFIRMED_KEY, receipt.vault.recentId);
      // The help vault of a first install joins the list beside the Home vault.
      const starter = await api.initialVault().catch((error: unknown) => {
        notify(failureText(error), "error", "无法准备帮助知识库");
        return null;
      });
      return { vault: receipt.vault, starter };
    } catch (error) {
      notify(failureText(error), "error", "无法设置主知识库");
    }
  }
}

export async function refreshVaults(app: Pick<VaultListHost, "vaults">): Promise<void> {
  try {
    app.vaults.listed(await api.listRecent());
  } catch (error) {
    notify(failureText(error), "error", "无法读取知识库列表");
  }
}

export async function openVault(app: VaultListHost, vault: VaultEntry): Promise<void> {
  if (!(await app.leaveDocument())) return;
  // Each vault keeps its own tabs: the ones left here come back with it.
  if (app.vaults.current) app.tabs.park(app.vaults.current.recentId);
  // The vault left behind is no longer watched, nor its files extracted.
  if (app.vaults.current && app.vaults.current.recentId !== vault.recentId) {
    // best effort: the vault is left; a watch the stop misses only reports changes nobody shows.
    void api.watchStop(app.vaults.current.recentId).catch(() => null);
    extractionRunner(null).stop();
  }
  app.vaults.show(vault);
  app.storage?.setItem(LAST_VAULT_KEY, vault.recentId);
  app.windowSession.vaultShown(vault.recentId);
  app.tree.reset();
  app.tree.forgetFiles();
  app.tree.select(null);
  app.session.closed();
  // Tabs, the panel and the agent's context belong to the vault they came from.
  app.tabs.unpark(vault.recentId);
  app.clearSearch();
  app.renderDocument();
  app.panel.refresh();
  // A move left unfinished fences the vault: it is offered before the tree loads.
  void offerPendingMoves(app, vault.recentId);
  // Watched before it is listed: a change made after the listing read the
  // disk is then reported, not missed until the next change.
  try {
    await api.watchStart(vault.recentId);
  } catch (error) {
    notify(failureText(error), "error", "无法监视知识库的变化");
  }
  await withProgress("正在打开知识库…", async () => {
    await Promise.all([app.tree.loadOrder(), app.tree.loadFolder("")]);
  });
  extractionRunner(app.root.querySelector(".sidebar-footer")).start(vault.recentId);
  await reopenLastDocument(app, vault.recentId);
}

// The note open when the window last closed, with any draft it left.
export async function reopenLastDocument(app: VaultListHost, recentId: string): Promise<void> {
  // The last note read, else the tab shown when the vault was last left.
  const shown = app.windowSession.current.vaults[recentId];
  const tab = shown?.tabs.find((t) => t.stableId === shown.active);
  const raw = app.storage?.getItem(LAST_DOC_KEY + recentId) ?? (tab ? JSON.stringify(tab) : null);
  if (!raw || app.session.doc) return;
  try {
    const last = JSON.parse(raw) as { stableId: string; relPath: string };
    const content = await api.read(recentId, last.stableId);
    if (app.vaults.current?.recentId !== recentId || app.session.doc) return;
    await app.tree.reveal(parentPath(content.relPath));
    await app.openNote(last.stableId, content.relPath);
  } catch {
    app.storage?.removeItem(LAST_DOC_KEY + recentId);
  }
}

export async function showVaults(app: VaultListHost): Promise<void> {
  await refreshVaults(app);
  const list = h("div", { class: "vault-list", role: "list" });
  let d: ReturnType<typeof dialog<string>> | null = null;
  let offerHelp = async () => {};
  const render = () => {
    clear(list);
    for (const v of app.vaults.list) {
      const current = v.recentId === app.vaults.current?.recentId;
      list.append(h("div", { class: `vault-item${current ? " current" : ""}`, role: "listitem", "data-recent-id": v.recentId },
        h("button", { class: "vault-open", disabled: v.availability !== "ok", onclick: () => { d?.close(null); void openVault(app, v); } },
          h("span", { class: "vault-title" }, v.displayName, v.home ? h("span", { class: "badge" }, "主知识库") : null, v.availability === "stale" ? h("span", { class: "badge badge-warn" }, "不可用") : null),
          h("span", { class: "vault-location" }, v.displayLocation)),
        h("button", { class: "icon-btn vault-rename", title: "重命名", onclick: () => void rename(v) }, icon("rename")),
        h("button", { class: "btn btn-ghost vault-reconcile", title: "重新检查文件夹中的文件，找回在别处改动、移动或改名的笔记", disabled: v.availability !== "ok", onclick: () => void reconcile(v) }, "重新检查"),
        h("button", { class: "icon-btn vault-forget", title: "从列表移除", onclick: () => void forget(v) }, icon("forget"))));
    }
  };
  const rename = async (v: VaultEntry) => {
    const name = await promptDialog("重命名知识库", "显示名称", v.displayName, "重命名");
    if (name === null) return;
    try {
      const entry = await api.renameVault(v.recentId, name);
      if (entry && app.vaults.current?.recentId === entry.recentId) {
        app.vaults.show(entry);
      }
      await refreshVaults(app);
      render();
    } catch (error) {
      notify(failureText(error), "error", "重命名失败");
    }
  };
  const reconcile = async (v: VaultEntry) => {
    try {
      await withProgress("正在重新检查文件…", () => api.reconcile(v.recentId));
      if (app.vaults.current?.recentId === v.recentId) await app.reloadTree();
      notify(`已重新检查“${v.displayName}”中的文件`);
    } catch (error) {
      notify(failureText(error), "error", "重新检查没有完成");
    }
  };
  const forget = async (v: VaultEntry) => {
    const ok = await confirmDialog("从列表移除", `“${v.displayName}”将不再出现在列表中。文件夹和其中的文件不会被删除。`, "移除", true);
    if (!ok) return;
    try {
      await api.forgetVault(v.recentId);
      await refreshVaults(app);
      render();
      await offerHelp();
      if (app.vaults.current?.recentId === v.recentId) {
        d?.close(null);
        const next = app.vaults.list.find((x) => x.availability === "ok") ?? (await api.resolveHome()).vault;
        await refreshVaults(app);
        await openVault(app, next);
      }
    } catch (error) {
      notify(failureText(error), "error", "移除失败");
    }
  };
  render();
  d = dialog<string>("知识库", list, [
    { label: "添加帮助中心", value: "help" },
    { label: "未完成的移动…", value: "moves" },
    { label: "打开文件夹…", value: "pick", kind: "primary" },
  ], { id: "vaults" });
  // Once the help centre was removed from the list, the way back to it.
  const addHelp = d.root.querySelector<HTMLElement>('[data-value="help"]');
  offerHelp = async () => {
    if (addHelp) addHelp.hidden = await api.helpCenterListed().catch(() => true);
  };
  if (addHelp) addHelp.hidden = true;
  void offerHelp();
  const choice = await d.done;
  if (choice === "pick") await pickVault(app);
  else if (choice === "moves") await showPendingMoves(app);
  else if (choice === "help") await addHelpCenter(app);
}

// The help centre back in the list (written anew if its folder is gone),
// shown at its first page.
export async function addHelpCenter(app: VaultListHost): Promise<void> {
  try {
    const receipt = await withProgress("正在添加帮助中心…", () => api.addHelpCenter());
    await refreshVaults(app);
    await openStarter(app, receipt);
  } catch (error) {
    notify(failureText(error), "error", "无法添加帮助中心");
  }
}

export async function pickVault(app: VaultListHost): Promise<void> {
  try {
    const entry = await withProgress("正在打开文件夹…", () => api.pickVault());
    if (!entry) return;
    await refreshVaults(app);
    await openVault(app, entry);
  } catch (error) {
    notify(failureText(error), "error", "无法打开文件夹");
  }
}
