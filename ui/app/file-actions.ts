// A tree entry's full path copied and the entry shown in the system's file
// manager, on the desktop's own commands: the core knows where the vault is
// on disk, the page only the path inside it.
import { CommandError } from "./bridge";
import { commands } from "./commands";
import { notify } from "./dom";
import { failureText } from "./app-common";
import { registerFileAction, type FileActionTarget } from "./shell/workspaces";

// The core reports a file manager it could not reach as an internal failure;
// the person can still copy the path and open it themselves.
export const REVEAL_FAILED = "无法让系统的文件管理器显示它。请确认系统装有文件管理器，或用“复制完整路径”后自行打开。";

function unreachedOr(sentence: string, error: unknown): string {
  return error instanceof CommandError && error.failure.code === "internal" ? sentence : failureText(error);
}

export function revealFailureText(error: unknown): string {
  return unreachedOr(REVEAL_FAILED, error);
}

export const SYSTEM_OPEN_FAILED = "系统没有能打开它的默认应用。请为这种文件设置默认应用，或用“在文件管理器中显示”后自行打开。";

export function systemOpenFailureText(error: unknown): string {
  return unreachedOr(SYSTEM_OPEN_FAILED, error);
}

export async function openWithSystem(target: FileActionTarget): Promise<void> {
  try {
    await commands.knowledge_vault_system_open({ recentId: target.recentId, relPath: target.relPath });
  } catch (error) {
    notify(systemOpenFailureText(error), "error", "无法用默认应用打开");
  }
}

export async function copyFullPath(target: FileActionTarget): Promise<void> {
  try {
    await commands.knowledge_vault_copy_path({ recentId: target.recentId, relPath: target.relPath, absolute: true });
    notify("已复制完整路径");
  } catch (error) {
    notify(failureText(error), "error", "复制失败");
  }
}

export async function revealInFileManager(target: FileActionTarget): Promise<void> {
  try {
    await commands.knowledge_reveal_vault({ recentId: target.recentId, relPath: target.relPath });
  } catch (error) {
    notify(revealFailureText(error), "error", "无法在文件管理器中显示");
  }
}

export function installFileActions(): void {
  registerFileAction({ id: "copy-full-path", label: "复制完整路径", run: copyFullPath });
  registerFileAction({ id: "reveal", label: "在文件管理器中显示", run: revealInFileManager });
  registerFileAction({ id: "system-open", label: "用系统默认应用打开", run: openWithSystem, when: (t) => !t.directory });
}
