// What the panel's 编辑 and 创作 modes say when a step is refused: the
// document-task and reader codes they meet, each as a sentence with a next
// step; other codes go to the shared table.
import { CommandError } from "../bridge";
import { errorSentence } from "../errors";

const TASK_SENTENCES: Record<string, string> = {
  reader_file_changed: "笔记在此期间被改过，这次编辑没有继续。请查看笔记的最新内容，再重新开始编辑。",
  source_stale: "笔记在此期间被改过，这次编辑没有继续。请查看笔记的最新内容，再重新开始编辑。",
  reader_generation_retired: "阅读器刚刚重新启动，这次编辑没有开始。请再点一次“开始编辑”。",
  reader_activation_unavailable: "阅读器还没有启用，无法编辑文档。请在“设置”的“扩展”中启用“阅读器”，然后再试。",
  reader_not_active: "阅读器还没有启用，无法编辑文档。请在“设置”的“扩展”中启用“阅读器”，然后再试。",
  reader_session_limit: "同时打开的文档太多了。请关闭阅读器中不用的文档，或结束其他编辑后再试。",
  reader_session_unavailable: "无法打开这篇笔记进行编辑。请稍后再试；若仍出现，请重启 Ostrel。",
  tabra_capability_changed: "扩展的设置刚刚改变，这次编辑已停止。请再点一次“开始编辑”。",
  tabra_capability_unavailable: "文档任务的扩展还没有准备好。请稍等片刻再试；若仍出现，请在“设置”的“扩展”中检查“阅读器”。",
  tabra_host_unavailable: "文档任务暂时无法进行。请稍等片刻再试；若仍出现，请重启 Ostrel。",
  tabra_save_in_progress: "这份结果正在保存中。请等保存完成后再操作。",
  tabra_job_busy: "这项编辑正在处理中。请等它完成后再操作。",
  job_not_complete: "编辑还没有完成。请等进度显示“已完成”后再保存。",
  task_not_resumable: "这项编辑已经结束，不能继续。请重新开始一次编辑。",
  tabra_verification_failed: "结果没有通过检查，没有保存。请重新开始编辑；若仍出现，请直接把修改应用到笔记。",
  tabra_invalid_candidate: "结果的格式不对，没有保存。请重新开始编辑。",
  derived_result_unknown: "不确定结果是否已保存。请在文件树中查看笔记旁边是否有新的副本，再决定是否重试。",
  derived_target_exists: "笔记旁边已经有同名的副本，没有保存。请先移走或重命名那个副本，再点“保存结果”。",
  derived_idempotency_conflict: "这次保存和之前的一次保存冲突，没有保存。请重新开始编辑后再保存。",
  revision_persistence_unavailable: "结果暂时无法保存。请稍后再点“保存结果”。",
  derived_host_unavailable: "保存结果的服务暂时不可用。请稍等片刻再试。",
  cancelled: "这次编辑已取消。可以修改要求后重新开始。",
  empty_result: "模型没有给出任何内容。请换一种说法描述要求，再试一次。",
  no_document: "没有打开的笔记。请先在知识库中打开一篇笔记，再选择“编辑”或“创作”。",
  no_vault: "还没有打开的知识库。请先在知识库中打开一篇笔记，再保存新笔记。",
  no_changes: "模型给出的结果和原文相同，没有需要应用的修改。可以换一种要求再试。",
  nothing_accepted: "没有选中任何修改。请勾选要应用的修改，或点“放弃”。",
  invalid_name: "文件名不能为空，也不能包含“/”或以“.”开头。请换一个名称。",
};

export function modeSentence(error: unknown): string {
  const code = error instanceof CommandError ? error.failure.message : typeof error === "string" ? error : "";
  return TASK_SENTENCES[code] ?? errorSentence(error);
}

// A code of a task's own event (a failed job) as a sentence.
export function jobFailureSentence(code: string | null): string {
  if (!code) return "这次编辑没有完成。请再试一次。";
  return TASK_SENTENCES[code] ?? errorSentence(code);
}
