// What the task panel says when a step is refused: the codes of the task
// commands, the save, the conversion export and the craft delivery, each as
// a sentence with a next step. A code none is written for goes to the
// shared table (or its area's sentence there), never shown bare.
import { CommandError } from "../app/bridge";
import { errorSentence, sentenceForCode } from "../app/errors";

const SENTENCES: Record<string, string> = {
  // the source and the reader
  reader_file_changed: "文档在此期间被改过，这一步没有继续。请查看文档的最新内容，再重新开始任务。",
  source_stale: "文档在此期间被改过，这一步没有继续。请查看文档的最新内容，再重新开始任务。",
  reader_format_unsupported: "这份文档的格式还不能交给文档任务。请改用 Markdown 笔记或 Word 文档（.docx）后再试。",
  tabra_source_too_large: "文档超过 6 MB，无法交给任务处理。请拆成几份较小的文档后再试。",
  reader_session_missing: "这份文档已经关闭。请重新打开它，再进行这一步。",
  reader_generation_retired: "阅读器刚刚重新启动，这份文档需要重新打开。请重新打开它后再试。",
  reader_session_limit: "同时打开的文档太多了。请关闭不用的文档后再试。",
  reader_not_active: "阅读器还没有启用，无法进行文档任务。请在“设置”的“扩展”中启用“阅读器”，然后再试。",
  reader_activation_unavailable: "阅读器暂时不能使用。请重启 Ostrel 后再试。",
  source_unavailable: "无法读取这份文档。请确认它仍在原处，重新打开后再试。",
  unauthorized: "这份文档的任务入口已失效。请重新打开文档后再试。",
  // the task and its job
  tabra_capability_changed: "扩展的设置刚刚改变，这一步已停止。请再操作一次。",
  tabra_capability_unavailable: "文档任务的扩展还没有准备好。请稍等片刻再试；若仍出现，请在“设置”的“扩展”中检查“阅读器”。",
  tabra_host_unavailable: "文档任务暂时无法进行。请稍等片刻再试；若仍出现，请重启 Ostrel。",
  tabra_save_in_progress: "这份结果正在保存中。请等保存完成后再操作。",
  tabra_job_busy: "这项任务正在处理另一步。请等它完成后再操作。",
  proofread_agent_entry_required: "校对要接在这份文档的上一项任务之后开始。请先完成一次改写或整理格式，再选择“校对”。",
  proofread_request_not_admitted: "这次校对没有被接受。请稍后再试。",
  task_not_resumable: "这项任务还在进行或已被中止，不能继续。请等它结束，或重新开始一次任务。",
  job_not_complete: "任务还没有完成。请等进度显示“已完成”后再操作。",
  stale_review: "结果已经更新过，这一步用的是旧的版本。请重新查看结果后再操作。",
  invalid_job: "找不到这项任务的结果。请重新开始任务。",
  invalid_template_review: "模板的审阅内容不完整。请重新保存模板。",
  not_found: "智能体服务里已经没有这项任务（它可能已重新启动）。请重新开始任务；已保存的文件不受影响。",
  outcome_unknown: "没有收到智能体服务的回答，结果不确定。请点“查看保存结果”确认，或稍后再试。",
  host_unavailable: "智能体服务还没有准备好。请稍等片刻再试；若仍出现，请重启 Ostrel。",
  cancelled: "任务已取消。可以修改要求后重新开始。",
  // the save
  tabra_verification_failed: "结果没有通过核验，没有保存。请重新开始任务；若仍出现，请检查“核验窗口”是否就绪。",
  tabra_invalid_candidate: "结果的格式不对，没有保存。请重新开始任务。",
  scope_denied: "这份保存记录和这项任务对不上，没有采用。请重新开始任务后再保存。",
  derived_result_unknown: "还不确定结果是否已保存。请稍后点“查看保存结果”；在此之前不要重复保存。",
  derived_target_exists: "文档旁边已经有同名的副本，没有保存。请先移走或重命名那个副本，再保存一次。",
  derived_target_reserved: "同名的副本正在由另一次保存写入。请稍等片刻，再查看保存结果。",
  derived_target_invalid: "无法在文档所在的文件夹里保存副本。请检查文件夹是否仍然存在并且可以写入。",
  derived_write_failed: "副本没能写入磁盘。请检查磁盘空间和文件夹权限后再保存一次。",
  derived_digest_mismatch: "保存的内容和核验过的结果不一致，没有保存。请重新开始任务。",
  derived_idempotency_conflict: "这次保存和之前的一次保存冲突，没有保存。请重新开始任务后再保存。",
  derived_request_invalid: "保存请求不完整。请重新打开文档后再保存。",
  derived_host_unavailable: "保存结果的服务暂时不可用。请稍等片刻再试。",
  derived_result_conflict: "副本附带的修订草稿和现有记录冲突。请在版本面板中查看草稿后再试。",
  revision_persistence_unavailable: "结果暂时无法作为修订保存。请改用“另存为副本”，或稍后再试。",
  revision_draft_invalid: "结果附带的修订草稿无效，没有保存。请重新开始任务。",
  unsupported_operation: "智能体服务还不能为这种文档完成这一步。请改用 Markdown 笔记，或等待更新。",
  job_unavailable: "智能体服务还不能完成这一步。请稍后再试，或等待更新。",
  // conversion export
  CONVERSION_SOURCE_INVALID: "这份文档不能这样转换。请换一种目标格式后再试。",
  CONVERSION_HOST_UNAVAILABLE: "转换服务暂时不可用。请稍等片刻再试；若仍出现，请重启 Ostrel。",
  CONVERSION_UNAVAILABLE: "转换功能还没有准备好。请在“设置”的“扩展”中确认转换扩展已启用，然后再试。",
  CONVERSION_OUTPUT_INVALID: "转换的结果无法使用，没有保存。请换一种目标格式再试。",
  CONVERSION_OUTPUT_SIZE: "转换结果为空或超过 16 MB，没有保存。请缩短文档后再试。",
  CONVERSION_TARGET_INVALID: "选择的位置不能保存文件。请选择本机上的一个文件夹后再试。",
  CONVERSION_AUTHORIZATION_CHANGED: "转换期间扩展的设置改变了，没有保存。请再导出一次。",
  CONVERSION_TARGET_EXISTS: "选择的位置已经有同名文件，没有覆盖它。请换一个文件名再导出。",
  CONVERSION_WRITE_FAILED: "导出的文件没能写入磁盘。请检查磁盘空间和文件夹权限后再试。",
  // craft delivery
  craft_invalid_delivery: "这份作品的文件不完整或名称不对，没有保存。请重新生成后再保存。",
  craft_save_unknown: "不确定作品是否已保存。请在作品库中查看，再决定是否重试。",
};

// The code a failure carries: a store error's code, else its bare text.
export function failureCodeOf(error: unknown): string {
  if (error instanceof CommandError) return error.failure.code ?? error.failure.message;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function taskSentence(error: unknown): string {
  const code = failureCodeOf(error);
  return SENTENCES[code] ?? (typeof error === "string" ? sentenceForCode(code) ?? errorSentence(error) : errorSentence(error));
}

// A job's own failure code (from its events) as a sentence.
export function jobFailureText(code: string | null): string {
  if (!code) return "任务没有完成。请再试一次。";
  return taskSentence(code);
}
