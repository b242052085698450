import { beforeNextFrame, conversationFeed, FRAME_LIMIT_MS } from "./conversation-feed";
import { emptyConversation } from "./conversation-model";

// Frames painted by hand: each due callback runs when the test paints one.
function frames() {
  let due: (() => void)[] = [];
  return {
    schedule: (run: () => void) => {
      due.push(run);
      return () => {
        due = due.filter((r) => r !== run);
      };
    },
    paint: () => {
      const now = due;
      due = [];
      for (const run of now) run();
    },
    pending: () => due.length,
  };
}

const piece = (i: number) => `第${i}段潮水，`;
const live = (revision: number, text = piece(revision)) => ({ subscriptionId: "s1", kind: "live", frame: { runId: "r1", revision: String(revision), kind: "text.delta", payload: { text } } });
const snapshot = { subscriptionId: "s1", kind: "snapshot", snapshot: { messages: [{ messageId: "u", role: "user", text: "讲讲潮汐", runId: "r1" }], runStates: { r1: "running" } } };

describe("a conversation's events drawn once a frame", () => {
  it("draws a long answer told again after the page loads once, whole, and a frame that comes alone by the next paint", () => {
    const state = emptyConversation();
    const paint = frames();
    // What each draw showed, as the length of the answer.
    const drawn: number[] = [];
    const feed = conversationFeed(() => state, () => drawn.push(state.runs.get("r1")?.text.length ?? 0), paint.schedule);
    const shown = () => state.runs.get("r1")!.text;
    const emit = (event: Record<string, unknown>) => feed.take(event);
    // The snapshot and the 5,000 frames so far, before the page paints.
    const N = 5000;
    emit(snapshot);
    for (let r = 1; r <= N; r++) emit(live(r));
    // A frame told twice changes nothing.
    emit(live(N));
    expect(drawn).toEqual([]);
    expect(paint.pending()).toBe(1);
    paint.paint();
    const whole = Array.from({ length: N }, (_, i) => piece(i + 1)).join("");
    expect(drawn).toEqual([whole.length]);
    expect(shown()).toBe(whole);

    // Then the stream goes on frame by frame: each drawn by the paint after it.
    emit(live(N + 1, "末尾。"));
    expect(paint.pending()).toBe(1);
    paint.paint();
    expect(drawn).toEqual([whole.length, whole.length + 3]);
    expect(shown()).toBe(`${whole}末尾。`);
    // Nothing new, nothing drawn.
    emit(live(N + 1, "末尾。"));
    expect(paint.pending()).toBe(0);

    // Let go with a draw still due: it is not made, and later events are not taken.
    emit(live(N + 2, "又一段"));
    feed.stop();
    emit(live(N + 3, "再一段"));
    paint.paint();
    expect(drawn).toHaveLength(2);
    expect(shown()).toBe(`${whole}末尾。又一段`);
  });

  describe("before the next frame", () => {
    afterEach(() => {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    });

    it.each([
      ["a frame is painted", true, 1],
      ["a hidden window paints none", false, FRAME_LIMIT_MS],
    ])("runs once when %s", (_case, painted, after) => {
      vi.useFakeTimers();
      let paintFrame: FrameRequestCallback | null = null;
      vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
        paintFrame = cb;
        return 7;
      });
      const cancelled: number[] = [];
      vi.stubGlobal("cancelAnimationFrame", (id: number) => cancelled.push(id));
      const run = vi.fn();
      beforeNextFrame(run);
      expect(run).not.toHaveBeenCalled();
      if (painted) paintFrame!(0);
      vi.advanceTimersByTime(after);
      expect(run).toHaveBeenCalledTimes(1);
      // Whichever came second finds it done.
      if (!painted) paintFrame!(0);
      vi.advanceTimersByTime(FRAME_LIMIT_MS);
      expect(run).toHaveBeenCalledTimes(1);
      expect(cancelled).toEqual(painted ? [] : [7]);
    });

    it("is called off by the function it returns", () => {
      vi.useFakeTimers();
      const cancelled: number[] = [];
      vi.stubGlobal("requestAnimationFrame", () => 3);
      vi.stubGlobal("cancelAnimationFrame", (id: number) => cancelled.push(id));
      const run = vi.fn();
      beforeNextFrame(run)();
      vi.advanceTimersByTime(FRAME_LIMIT_MS * 2);
      expect(run).not.toHaveBeenCalled();
      expect(cancelled).toEqual([3]);
    });
  });
});
