// What the task panel shows of the verifier window that checks Word
// results. It is asked as soon as the panel opens, and again with each
// task: until the first answer the line says it is asking, never "not
// ready" on a guess; an answer overtaken by a later question is dropped,
// and a question that fails leaves the line empty.
export type VerifierState = "asking" | "ready" | "unavailable" | "unknown";

// The inspect reply's word for the verifier: "ready" exactly, else not ready.
export function verifierStateOf(reply: unknown): VerifierState {
  const word = reply && typeof reply === "object" ? (reply as Record<string, unknown>).visualVerifier : undefined;
  return word === "ready" ? "ready" : "unavailable";
}

export function verifierText(state: VerifierState): string {
  switch (state) {
    case "asking":
      return "核验窗口：正在确认…";
    case "ready":
      return "核验窗口：就绪";
    case "unavailable":
      return "核验窗口：未就绪";
    default:
      return "";
  }
}

export class VerifierIndicator {
  private asked = 0;
  private current: VerifierState = "unknown";

  constructor(
    private readonly show: (state: VerifierState) => void,
    private readonly failed: (error: unknown) => void = () => {},
  ) {}

  get state(): VerifierState {
    return this.current;
  }

  // Asks through `inspect`; what is shown meanwhile is the last answer, or
  // "asking" before there was one.
  async ask(inspect: () => Promise<unknown>): Promise<VerifierState> {
    const mine = ++this.asked;
    if (this.current === "unknown") this.set("asking");
    let next: VerifierState;
    try {
      next = verifierStateOf(await inspect());
    } catch (error) {
      if (mine !== this.asked) return this.current;
      this.set("unknown");
      this.failed(error);
      return this.current;
    }
    if (mine === this.asked) this.set(next);
    return this.current;
  }

  private set(state: VerifierState): void {
    this.current = state;
    this.show(state);
  }
}
