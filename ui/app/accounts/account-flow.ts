// The sign-in flow's states, apart from the page: a form being filled, a
// request on its way (which can be cancelled), signed in, or signed out.
// A cancelled request that the service still answered with a session is
// undone, so cancelling always ends signed out.

export type FlowState =
  | { kind: "loading" }
  | { kind: "signed-out"; error: string | null }
  | { kind: "signing-in"; attempt: number }
  | { kind: "signed-in"; account: Account };

export interface Account {
  id: string;
  email: string;
  display_name: string;
  version: number;
  // What the account may reach; "internal.access" opens the administration.
  grants?: string[];
}

export class SignInFlow {
  state: FlowState = { kind: "loading" };
  private attempt = 0;
  private cancelled = new Set<number>();

  begin(): number {
    this.attempt += 1;
    this.state = { kind: "signing-in", attempt: this.attempt };
    return this.attempt;
  }

  // True when the attempt's answer still counts.
  current(attempt: number): boolean {
    return !this.cancelled.has(attempt) && this.state.kind === "signing-in" && this.state.attempt === attempt;
  }

  cancel(): number | null {
    if (this.state.kind !== "signing-in") return null;
    const attempt = this.state.attempt;
    this.cancelled.add(attempt);
    this.state = { kind: "signed-out", error: null };
    return attempt;
  }

  // What to do with an attempt's answer: show it, or (cancelled) undo a session it made.
  settle(attempt: number, outcome: { account: Account } | { error: string }): "shown" | "undo" | "ignored" {
    if (this.cancelled.has(attempt)) {
      this.cancelled.delete(attempt);
      return "account" in outcome ? "undo" : "ignored";
    }
    if (!this.current(attempt)) return "ignored";
    this.state = "account" in outcome ? { kind: "signed-in", account: outcome.account } : { kind: "signed-out", error: outcome.error };
    return "shown";
  }

  signedOut(error: string | null = null): void {
    this.state = { kind: "signed-out", error };
  }
}
