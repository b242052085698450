// The reader's failures as sentences with a next step. Codes the reader
// shares with the rest of the window fall through to the common table.
import { CommandError } from "../bridge";
import { errorSentence } from "../errors";

const READER_SENTENCES: Record<string, string> = {
  reader_identity_missing: "阅读记录里找不到这份资料了。请用“打开…”重新选择它。",
  reader_identity_conflict: "选中的文件和原来的资料内容不同。请选择原来的那个文件，或用“打开…”把它作为新资料打开。",
  reader_file_unavailable: "文件不在原来的位置了。如果它被移动了，请点“重新定位…”选择它的新位置。",
  reader_file_changed: "这份资料在别处被改动过。请重新打开它，再继续批注。",
  reader_file_invalid: "这个文件无法读取。请确认它是完整的文档后再试。",
  reader_pdf_invalid: "这个文件不是有效的 PDF，或已经损坏。请确认文件完整后再试。",
  reader_file_too_large: "文件太大，阅读器打不开。可以用系统默认应用打开它。",
  reader_file_size_unsupported: "文件太大，阅读器打不开。可以用系统默认应用打开它。",
  reader_format_unsupported: "阅读器还不能打开这种格式。可以用系统默认应用打开它。",
  reader_permission_denied: "没有权限读取这个文件。请在文件管理器中检查它的权限后再试。",
  reader_session_limit: "同时打开的资料太多了。请先关闭一份，再打开新的。",
  reader_session_missing: "这份资料已经关闭了。请重新打开它。",
  reader_session_unavailable: "阅读器暂时没能打开这份资料。请再试一次。",
  reader_dialog_unavailable: "文件选择窗口没能打开。请再试一次；若仍不行，请重启 Ostrel。",
  reader_scope_denied: "选中的不是这台电脑上的文件。请选择本机的文件。",
  reader_drop_not_authorized: "拖入的文件没能交给阅读器。请再拖一次，或用“打开…”选择它。",
  reader_history_invalid: "阅读记录没有保存：阅读位置不对。请翻到别的页再试。",
  reader_recent_missing: "这份资料已经不在最近阅读里了。",
  reader_preview_asset_denied: "网页引用的这份文件不能在阅读器中显示。",
  annotation_source_changed: "这份资料在打开之后被改动过，批注没有保存。请关闭后重新打开它，再添加批注。",
  annotation_revision_conflict: "这条批注已在别处更新。列表已经刷新，请在新的内容上再改一次。",
  annotation_scope_denied: "这份资料现在不能添加批注。请重新打开它后再试。",
  annotation_identity_missing: "找不到这份资料的批注记录。请重新打开它后再试。",
  annotation_invalid: "批注的内容不完整。请写下内容或选中文字后再试。",
  default_handler_type_unsupported: "这种文件不能设为用 Ostrel 打开。",
  default_handler_unavailable: "系统没有接受把 Ostrel 设为默认应用。可以在系统设置的“默认应用”中修改。",
};

export function readerSentence(error: unknown): string {
  const code = error instanceof CommandError ? error.failure.message : typeof error === "string" ? error : "";
  return READER_SENTENCES[code] ?? errorSentence(error);
}

export function readerCodeSentence(code: string): string | null {
  return READER_SENTENCES[code] ?? null;
}
