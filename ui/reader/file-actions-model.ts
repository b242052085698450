// What the reader's file menu offers and says, without the DOM: the
// actions for a file's capabilities, the commands they call, and the
// messages for the core's codes.
import { commands } from "../app/commands";
import { sentenceForCode } from "../app/errors";
import type { FileAction, PromptOffer, ReaderFileMetadata, ReaderFileRef } from "../app/wire/reader";

export interface ActionItem {
  action: FileAction;
  label: string;
  enabled: boolean;
}

export function actionItems(relativePathAvailable: boolean): ActionItem[] {
  return [
    { action: "open", label: "用默认应用打开", enabled: true },
    { action: "reveal", label: "在文件管理器中显示", enabled: true },
    { action: "copy-absolute", label: "复制路径", enabled: true },
    { action: "copy-relative", label: "复制库内路径", enabled: relativePathAvailable },
    { action: "rename", label: "重命名", enabled: true },
  ];
}

const MESSAGES: Record<string, string> = {
  reader_file_changed: "文件已在别处改动，请重新打开后再试。",
  reader_name_invalid: "名称无效：不能为空，不能以空白开头或结尾，也不能包含 / : \\ 或控制字符。",
  reader_name_conflict: "已有同名文件。",
  reader_relative_path_unavailable: "此文件不在任何知识库中。",
  reader_scope_denied: "无法确定文件在知识库中的位置。",
  reader_clipboard_failed: "无法写入剪贴板。",
  reader_reveal_failed: "无法在文件管理器中显示此文件。",
  reader_system_open_failed: "没有可以打开此文件的应用。",
  reader_not_active: "阅读器尚未启用。",
  reader_session_missing: "文档已关闭，请重新打开。",
  reader_rename_recovery_required: "上一次重命名尚未完成，请稍后再试。",
  default_handler_pending: "系统仍在处理上一次设置。",
  default_handler_declined: "系统未接受此设置。",
  default_handler_unavailable: "此类型无法设为默认应用。",
};

export function messageFor(code: string): string {
  return MESSAGES[code] ?? sentenceForCode(code) ?? `文件操作没有完成（${code}）。请刷新后再试。`;
}

export function fileCapabilities(file: ReaderFileRef): Promise<{ relativePathAvailable: boolean; fileUrl?: string }> {
  return commands.reader_file_capabilities({ request: requestOf(file) });
}

export function runFileAction(file: ReaderFileRef, action: FileAction, stem?: string): Promise<ReaderFileMetadata> {
  return commands.reader_file_action({ request: requestOf(file), action, stem: stem ?? null });
}

function requestOf(file: ReaderFileRef): ReaderFileRef {
  return { stableId: file.stableId, revisionHint: file.revisionHint, sessionId: file.sessionId ?? null };
}

export type PromptAnswer = "set" | "dismiss" | "remind-later" | "never";

export async function answerPrompt(offer: PromptOffer, answer: PromptAnswer): Promise<void> {
  if (answer === "set") {
    await commands.reader_default_handler_set({ typeKey: offer.typeKey });
    return;
  }
  await commands.reader_default_handler_decide({ typeKey: offer.typeKey, decision: answer });
}
