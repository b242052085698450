// Command failures as sentences a person can act on: what went wrong and
// what to try next. The store's own text stays out of sight unless nothing
// better is known.
import { CommandError, type CommandFailure } from "./bridge";

const BY_CODE: Record<string, string> = {
  "vault-not-found": "找不到这个知识库的文件夹。请确认它没有被移走或删除，或在知识库列表中重新打开它。",
  "not-a-directory": "这个位置不是文件夹。请选择一个文件夹后再试。",
  "path-escape": "这个名称或位置指向了知识库之外。请换一个不含“..”或斜杠的名称。",
  "permission-denied": "没有权限写入这个位置。请在文件管理器中检查文件夹的权限后再试。",
  "persist-failed": "更改没能保存到磁盘。请检查磁盘空间是否足够，然后再试一次。",
  "config-corrupt": "知识库的设置文件已损坏。请从备份恢复 .ostrel 文件夹，或联系支持。",
  "identity-conflict": "这篇文档的身份记录和别处冲突。请稍后再试；若仍出现，请重新打开知识库。",
  "not-found": "找不到这一项，它可能已被移动、重命名或删除。请刷新文件树后再试。",
  "read-failed": "无法读取这个文件。请确认它仍在磁盘上并且可以读取。",
  "write-failed": "无法写入这个文件。请检查磁盘空间和文件权限后再试。",
  "trash-failed": "无法移到废纸篓。请检查知识库文件夹的权限后再试。",
  protected: "这是 Ostrel 保留的名称或文件夹，不能这样使用。请换一个名称。",
  "target-exists": "这个位置已经有同名的文件或文件夹。请换一个名称，或先移走原来的那一项。",
  "not-empty": "文件夹不是空的。请先移走其中的内容再试。",
  "decode-failed": "文件内容不是有效的文本，无法按笔记打开。可以在文件管理器中用其他程序打开它。",
  unsupported: "这个操作不适用于这一项。",
  "too-large": "文件太大，无法在这里打开。可以在文件管理器中用其他程序打开它。",
  "too-many": "一次要处理的项目太多。请分几次进行。",
  "stale-hash": "文件在别处被修改过。请重新打开这篇笔记，再进行操作。",
  "external-change": "文件在别处被修改过。请重新打开这篇笔记，再进行操作。",
  internal: "发生了意外错误。请再试一次；若仍出现，请重启 Ostrel。",
};

// Texts that arrive without a code.
const BY_TEXT: [RegExp, string][] = [
  [/already exists/i, BY_CODE["target-exists"]!],
  [/escapes the vault root/i, BY_CODE["path-escape"]!],
  [/unauthori[sz]ed/i, "这个窗口没有权限执行这项操作。请在主窗口中再试。"],
  [/no document carries this identity/i, BY_CODE["not-found"]!],
  [/not valid UTF-8/i, BY_CODE["decode-failed"]!],
];

const HAN = /[\u3400-\u9fff]/;

export function sentenceFor(failure: CommandFailure): string {
  if (failure.code && BY_CODE[failure.code]) return BY_CODE[failure.code]!;
  for (const [pattern, sentence] of BY_TEXT) if (pattern.test(failure.message)) return sentence;
  // Already written for people (the core's Chinese messages): shown as it is.
  if (HAN.test(failure.message)) return failure.message;
  return `操作没有完成（${failure.message}）。请再试一次；若仍出现，请重新打开知识库。`;
}

export function errorSentence(error: unknown): string {
  if (error instanceof CommandError) return sentenceFor(error.failure);
  if (error instanceof Error) return sentenceFor({ code: null, message: error.message, path: null });
  return sentenceFor({ code: null, message: String(error), path: null });
}
