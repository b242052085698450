// Opening waits for the reader application to be active: the extension
// runtime may still be starting when the window comes up. A refusal for
// that reason is tried again a few times, each after a longer pause, with
// the activation asked for again; other failures are answered at once.

export const ACTIVATION_CODES = new Set(["reader_not_active", "reader_generation_retired"]);

// Pauses before the attempts after the first, in milliseconds.
export const RETRY_PAUSES_MS = [400, 1200, 3000, 6000];

export function waitsForActivation(code: string): boolean {
  return ACTIVATION_CODES.has(code);
}

export interface RetryPlan {
  // Ask for the activation again, then pause this long and retry.
  pauseMs: number;
}

// What to do after attempt `attempt` (0 for the first) failed with `code`:
// retry after a pause, or give up and say so.
export function afterFailure(code: string, attempt: number): RetryPlan | null {
  if (!waitsForActivation(code)) return null;
  const pause = RETRY_PAUSES_MS[attempt];
  return pause === undefined ? null : { pauseMs: pause };
}

export const NOT_READY_SENTENCE = "阅读器还没有启动好，已经自动重试了几次。请点“重试”再试一次；若仍不行，请在“设置 → 扩展”中确认阅读器已启用，或重启 Ostrel。";
