// 用 Zovar 预览 on a folder of the tree, as the help centre describes it. The
// preview is the Zovar extension's to make: the entry asks the extension
// runtime which extensions are installed and enabled, and while none of them
// serves the preview it says so, with the next step, and opens 设置 › 扩展.
import { commands } from "../commands";
import { notify } from "../dom";
import { registerFileAction } from "../shell/workspaces";

export const ZOVAR_ID = "ostrel.zovar";

interface Snapshot {
  extensions?: { id?: string; desiredState?: string }[];
  applications?: { packageId?: string; contributionId?: string; surfaceId?: string }[];
}

export type ZovarState = "missing" | "disabled" | "unserved";

// Where Zovar stands among the runtime's extensions. An enabled Zovar still
// answers "unserved": the runtime hands this window no preview of it.
export function zovarState(snapshot: Snapshot): ZovarState {
  const ids = new Set((snapshot.applications ?? []).filter((a) => a.packageId === ZOVAR_ID).map((a) => a.contributionId));
  // Its contributions are named after the package ("ostrel.zovar.…").
  const installed = (snapshot.extensions ?? []).filter((e) => e.id === ZOVAR_ID || e.id?.startsWith(`${ZOVAR_ID}.`) || ids.has(e.id));
  if (installed.length === 0) return "missing";
  if (!installed.some((e) => e.desiredState === "enabled")) return "disabled";
  return "unserved";
}

export const ZOVAR_SENTENCES: Record<ZovarState | "unknown", string> = {
  missing: "这个版本没有附带 Zovar 扩展，也不能在“设置 › 扩展”中另外安装（这个版本已附带全部可用的官方扩展），所以还不能预览文档站。可以先在文件树中右键选择“导出”，把笔记导出为网页或 PDF。",
  disabled: "Zovar 扩展已安装，但还没有启用。请在“设置 › 扩展”中打开它的“启用”开关，再回来选择“用 Zovar 预览”。",
  unserved: "已启用的 Zovar 扩展没有提供文档站预览。请在“设置 › 扩展”中更新或重新安装 Zovar，再回来选择“用 Zovar 预览”。",
  unknown: "暂时读不到扩展的状态，无法用 Zovar 预览。请在“设置 › 扩展”中确认 Zovar 已安装并启用，再试一次。",
};

export function installZovarAction(openExtensions: () => void): void {
  registerFileAction({
    id: "zovar-preview",
    label: "用 Zovar 预览",
    when: (t) => t.directory,
    run: async () => {
      let state: ZovarState | "unknown";
      try {
        state = zovarState(await commands.vesko_rpc_v1<Snapshot>({ method: "snapshot", input: {} }));
      } catch {
        state = "unknown";
      }
      openExtensions();
      notify(ZOVAR_SENTENCES[state], "error", "无法用 Zovar 预览");
    },
  });
}
