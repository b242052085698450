// Appearance and editor preferences, kept in the window's own storage under
// the application-data directory (never in a vault) and applied at once.

export interface Preferences {
  theme: "system" | "light" | "dark";
  font: "sans" | "serif" | "mono";
  fontSize: number;
  lineWidth: "narrow" | "medium" | "wide" | "full";
  autosave: boolean;
  // Markdown marks shown everywhere; otherwise only on the line being written.
  showMarks: boolean;
}

export const PREFERENCES_KEY = "ostrel.preferences";
export const DEFAULT_PREFERENCES: Preferences = { theme: "system", font: "sans", fontSize: 15.5, lineWidth: "medium", autosave: true, showMarks: false };
export const FONT_SIZES = [13, 14, 15.5, 17, 19, 22] as const;
const WIDTHS: Record<Preferences["lineWidth"], string> = { narrow: "620px", medium: "760px", wide: "960px", full: "none" };
const FONTS: Record<Preferences["font"], string> = { sans: "var(--sans)", serif: '"Noto Serif CJK SC", "Source Han Serif SC", "Songti SC", serif', mono: "var(--mono)" };

interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// What was stored, each field checked: an unknown or damaged value falls
// back to its default instead of breaking the page.
export function readPreferences(store: Store | null): Preferences {
  let raw: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(store?.getItem(PREFERENCES_KEY) ?? "{}");
    if (parsed && typeof parsed === "object") raw = parsed as Record<string, unknown>;
  } catch {
    raw = {};
  }
  const one = <T>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);
  const d = DEFAULT_PREFERENCES;
  return {
    theme: one(raw.theme, ["system", "light", "dark"] as const, d.theme),
    font: one(raw.font, ["sans", "serif", "mono"] as const, d.font),
    fontSize: one(raw.fontSize, FONT_SIZES, d.fontSize),
    lineWidth: one(raw.lineWidth, ["narrow", "medium", "wide", "full"] as const, d.lineWidth),
    autosave: typeof raw.autosave === "boolean" ? raw.autosave : d.autosave,
    showMarks: typeof raw.showMarks === "boolean" ? raw.showMarks : d.showMarks,
  };
}

export function writePreferences(store: Store | null, p: Preferences): void {
  store?.setItem(PREFERENCES_KEY, JSON.stringify(p));
}

// The page's look for these preferences: the theme resolved against the
// system's, and the editor's font, size and line width as CSS variables.
export function lookOf(p: Preferences, systemDark: boolean): { theme: "light" | "dark"; vars: Record<string, string> } {
  return {
    theme: p.theme === "system" ? (systemDark ? "dark" : "light") : p.theme,
    vars: { "--editor-font": FONTS[p.font], "--editor-size": `${p.fontSize}px`, "--editor-width": WIDTHS[p.lineWidth] },
  };
}

// Module-local: the preferences applied; changed only by applyPreferences, which tells open editors by PREFERENCES_EVENT.
let current: Preferences = DEFAULT_PREFERENCES;

export function preferences(): Preferences {
  return current;
}

export function applyPreferences(p: Preferences, root: HTMLElement = document.documentElement): void {
  current = p;
  const dark = typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
  const look = lookOf(p, dark);
  root.dataset.theme = look.theme;
  for (const [k, v] of Object.entries(look.vars)) root.style.setProperty(k, v);
  // Open editors follow at once.
  if (typeof document !== "undefined") document.dispatchEvent(new CustomEvent(PREFERENCES_EVENT));
}

export const PREFERENCES_EVENT = "ostrel-preferences";

// Applies the stored preferences and follows the system's theme while
// "跟随系统" is chosen.
export function startPreferences(store: Store | null): void {
  applyPreferences(readPreferences(store));
  if (typeof matchMedia === "function") matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => applyPreferences(current));
}
