// Where a reviewed task result can be saved: a task view announces a review
// that is ready with the window event "ostrel:task-review" ({sessionId,
// jobId, reviewRevision}); the host shows one "保存结果" bar per job review,
// which tells where the copy went once saved.
import { mountTaskSave, type SaveTarget } from "./task-save";

export const TASK_REVIEW_EVENT = "ostrel:task-review";

const SESSION = /^[0-9a-fA-F]{32}$/;

// The announced review as a save target, or null for anything malformed.
export function reviewTarget(detail: unknown): SaveTarget | null {
  if (!detail || typeof detail !== "object") return null;
  const { sessionId, jobId, reviewRevision } = detail as Record<string, unknown>;
  if (typeof sessionId !== "string" || !SESSION.test(sessionId)) return null;
  if (typeof jobId !== "string" || jobId.length === 0) return null;
  if (typeof reviewRevision !== "number" || !Number.isSafeInteger(reviewRevision) || reviewRevision < 1) return null;
  return { sessionId, jobId, reviewRevision };
}

export function mountTaskSaveHost(container: HTMLElement): () => void {
  const bars = document.createElement("div");
  bars.className = "task-save-host";
  container.append(bars);
  const shown = new Map<string, () => void>();
  const onReview = (event: Event) => {
    const target = reviewTarget((event as CustomEvent).detail);
    if (!target) return;
    const key = `${target.jobId}:${target.reviewRevision}`;
    if (shown.has(key)) return;
    const bar = document.createElement("div");
    bar.className = "task-save-bar";
    bars.append(bar);
    const unmount = mountTaskSave(bar, target);
    const close = Object.assign(document.createElement("button"), { type: "button", textContent: "关闭" });
    close.addEventListener("click", () => {
      unmount();
      bar.remove();
      shown.delete(key);
    });
    bar.append(close);
    shown.set(key, () => {
      unmount();
      bar.remove();
    });
  };
  window.addEventListener(TASK_REVIEW_EVENT, onReview);
  return () => {
    window.removeEventListener(TASK_REVIEW_EVENT, onReview);
    for (const remove of shown.values()) remove();
    bars.remove();
  };
}
