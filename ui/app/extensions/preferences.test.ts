import { DEFAULT_PREFERENCES, lookOf, PREFERENCES_KEY, readPreferences, writePreferences } from "./preferences";

class Memory {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
}

describe("preferences", () => {
  it("come back as written", () => {
    const store = new Memory();
    const p = { theme: "dark", font: "serif", fontSize: 19, lineWidth: "wide", autosave: false, showMarks: true } as const;
    writePreferences(store, p);
    expect(readPreferences(store)).toEqual(p);
  });
  it.each([
    ["nothing stored", null],
    ["damaged JSON", "{not json"],
    ["unknown values", JSON.stringify({ theme: "purple", fontSize: 400, lineWidth: 3, autosave: "yes", showMarks: 1 })],
    ["not an object", "42"],
  ])("%s falls back to the defaults", (_name, raw) => {
    const store = new Memory();
    if (raw !== null) store.setItem(PREFERENCES_KEY, raw);
    expect(readPreferences(store)).toEqual(DEFAULT_PREFERENCES);
  });
  it.each([
    ["system", true, "dark"],
    ["system", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("theme %s with a dark system %s looks %s", (theme, systemDark, want) => {
    expect(lookOf({ ...DEFAULT_PREFERENCES, theme }, systemDark).theme).toBe(want);
  });
  it("gives the editor its size and width", () => {
    const vars = lookOf({ ...DEFAULT_PREFERENCES, fontSize: 17, lineWidth: "full" }, false).vars;
    expect(vars["--editor-size"]).toBe("17px");
    expect(vars["--editor-width"]).toBe("none");
  });
});
