// Back and forward through the notes opened in a vault, as a browser walks
// its pages: opening a note after going back drops the forward steps.
export interface Visit {
  stableId: string;
  relPath: string;
}

const LIMIT = 100;

export class NavHistory {
  private entries: Visit[] = [];
  private at = -1;

  // A note opened. Opening the note already current (a step back or forward
  // arriving, a reopen) only takes its newer path.
  visit(v: Visit): void {
    if (this.entries[this.at]?.stableId === v.stableId) {
      this.entries[this.at] = v;
      return;
    }
    this.entries.splice(this.at + 1);
    this.entries.push(v);
    if (this.entries.length > LIMIT) this.entries.shift();
    this.at = this.entries.length - 1;
  }

  // The note one step back (-1) or forward (1), now current; null at either end.
  step(direction: 1 | -1): Visit | null {
    const next = this.at + direction;
    if (next < 0 || next >= this.entries.length) return null;
    this.at = next;
    return this.entries[next]!;
  }

  current(): Visit | null {
    return this.entries[this.at] ?? null;
  }

  // A note that can no longer be opened (moved to the trash) leaves the walk.
  forget(stableId: string): void {
    const kept: Visit[] = [];
    let at = -1;
    this.entries.forEach((e, i) => {
      // Neighbours left equal by the removal are one step.
      if (e.stableId !== stableId && kept[kept.length - 1]?.stableId !== e.stableId) kept.push(e);
      if (i === this.at) at = kept.length - 1;
    });
    this.entries = kept;
    this.at = kept.length ? Math.max(0, at) : -1;
  }
}
