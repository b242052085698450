import { BLINK_HALF_MS, BLINK_STOP_MS, CaretBlink } from "./caret-blink";

// What the caret shows over time: every change handed to the layer, in order.
function watched(): { blink: CaretBlink; shown: boolean[] } {
  const shown: boolean[] = [];
  return { blink: new CaretBlink((on) => shown.push(on)), shown };
}

describe("the caret blinks by a timer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("goes off and on every half cycle once focused", () => {
    const { blink, shown } = watched();
    blink.restart(true);
    vi.advanceTimersByTime(BLINK_HALF_MS - 1);
    expect(shown).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual([false]);
    vi.advanceTimersByTime(BLINK_HALF_MS);
    expect(shown).toEqual([false, true]);
    vi.advanceTimersByTime(BLINK_HALF_MS);
    expect(shown).toEqual([false, true, false]);
    blink.stop();
  });

  it("stays on while keys come faster than half a cycle", () => {
    const { blink, shown } = watched();
    blink.restart(true);
    for (let i = 0; i < 50; i++) {
      vi.advanceTimersByTime(BLINK_HALF_MS - 100);
      blink.restart(true);
    }
    expect(shown).toEqual([]);
    blink.stop();
  });

  it("shows at once when a key comes while it is off", () => {
    const { blink, shown } = watched();
    blink.restart(true);
    vi.advanceTimersByTime(BLINK_HALF_MS);
    expect(shown).toEqual([false]);
    blink.restart(true);
    expect(shown).toEqual([false, true]);
    // And blinks again a full half cycle later, not on the old beat.
    vi.advanceTimersByTime(BLINK_HALF_MS - 1);
    expect(shown).toEqual([false, true]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual([false, true, false]);
    blink.stop();
  });

  it("stops on after a quiet spell, leaving no timer behind", () => {
    const { blink, shown } = watched();
    blink.restart(true);
    vi.advanceTimersByTime(BLINK_STOP_MS + 2 * BLINK_HALF_MS);
    expect(shown.length).toBeGreaterThan(10);
    expect(shown.at(-1)).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    const flips = shown.length;
    vi.advanceTimersByTime(10 * BLINK_STOP_MS);
    expect(shown.length).toBe(flips);
  });

  it("does not blink without the focus, and losing it mid-blink leaves the caret on", () => {
    const { blink, shown } = watched();
    blink.restart(false);
    vi.advanceTimersByTime(BLINK_STOP_MS);
    expect(shown).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    blink.restart(true);
    vi.advanceTimersByTime(BLINK_HALF_MS);
    blink.restart(false);
    expect(shown).toEqual([false, true]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
