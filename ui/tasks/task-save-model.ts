// What the user is told about a task result save: where the copy went, or
// why it did not happen, from the receipt or failure code the core answers.
import type { SaveReceipt } from "../app/wire/tasks";
import type { SaveStatusReply } from "../app/wire/tasks";

const FAILURES: Record<string, string> = {
  tabra_save_in_progress: "正在保存，请稍候",
  reader_file_changed: "源文档已被修改，未保存",
  derived_target_exists: "目标文件已存在，未保存",
  tabra_verification_failed: "结果未通过核验，未保存",
  tabra_capability_unavailable: "扩展运行时不可用，未保存",
  derived_result_unknown: "保存结果未知，稍后再查",
};

export function savedText(receipt: SaveReceipt | null): string {
  if (!receipt) return "没有保存记录";
  switch (receipt.status) {
    case "committed":
      return `已保存为 ${receipt.displayName}`;
    case "pending":
      return `正在保存为 ${receipt.displayName}`;
    case "conflict":
      return `${receipt.displayName} 已被其他内容占用`;
    default:
      return `保存失败（${receipt.status}）`;
  }
}

export function failureText(code: string): string {
  return FAILURES[code] ?? `保存失败：${code}`;
}

// An answer that does not say what happened is asked again by status.
export function needsStatus(code: string): boolean {
  return code === "derived_result_unknown" || code === "outcome_unknown" || code === "host_unavailable";
}

export function statusText(reply: SaveStatusReply): string {
  if (reply.status === "active") return "正在保存，请稍候";
  if (reply.status === "not_started") return "尚未保存";
  return savedText(reply.receipt);
}
