// The host's events of one conversation, folded in as they come and drawn
// at most once a frame. A page loaded again mid-answer is told the answer
// so far frame by frame, thousands in a burst; drawing the whole
// conversation for each held the page for minutes. A frame that
// comes alone is drawn before the next paint, as soon as drawing it at
// once would have shown it.
import { apply, type ConversationState } from "./conversation-model";

// Runs `run` once, before the next frame is painted; the returned function
// calls it off.
export type FrameScheduler = (run: () => void) => () => void;

// A hidden window paints no frames: what waits for one runs after this long.
export const FRAME_LIMIT_MS = 100;

export const beforeNextFrame: FrameScheduler = (run) => {
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    run();
  };
  const timer = setTimeout(() => {
    if (frame !== null) cancelAnimationFrame(frame);
    go();
  }, FRAME_LIMIT_MS);
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => {
    clearTimeout(timer);
    go();
  }) : null;
  return () => {
    done = true;
    clearTimeout(timer);
    if (frame !== null) cancelAnimationFrame(frame);
  };
};

export interface ConversationFeed {
  // One event of the subscription, folded into the state at once.
  take(event: Record<string, unknown>): void;
  // The conversation was let go: a draw still due is not made.
  stop(): void;
}

// `changed` runs once for all the events that changed `state` since the
// last frame.
export function conversationFeed(state: () => ConversationState, changed: () => void, frame: FrameScheduler = beforeNextFrame): ConversationFeed {
  let due: (() => void) | null = null;
  let stopped = false;
  return {
    take(event) {
      if (stopped || !apply(state(), event)) return;
      due ??= frame(() => {
        due = null;
        changed();
      });
    },
    stop() {
      stopped = true;
      due?.();
      due = null;
    },
  };
}
