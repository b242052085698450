// The only way to the native core: the invoke/listen pair the webview injects.

export interface Bridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __OSTREL__?: Bridge;
  }
}

export interface CommandFailure {
  code: string | null;
  message: string;
  path: string | null;
}

// A command fails with a string: either a store error's compact JSON
// ({"code","message","path"}) or a plain text such as "unauthorized".
export function parseFailure(raw: unknown): CommandFailure {
  if (raw instanceof Error) return { code: null, message: raw.message, path: null };
  const text = typeof raw === "string" ? raw : String(raw);
  if (text.startsWith("{")) {
    try {
      const value = JSON.parse(text) as Record<string, unknown>;
      if (typeof value.message === "string") {
        return {
          code: typeof value.code === "string" ? value.code : null,
          message: value.message,
          path: typeof value.path === "string" ? value.path : null,
        };
      }
    } catch {
      // not JSON after all: shown as it came
    }
  }
  return { code: null, message: text, path: null };
}

export class CommandError extends Error {
  readonly command: string;
  readonly failure: CommandFailure;
  constructor(command: string, failure: CommandFailure) {
    super(failure.message);
    this.command = command;
    this.failure = failure;
  }
}

// Module-local: the page's one bridge to the core, set once at start (or by a test) and read by invoke and listen.
let bridge: Bridge | null = null;

export function useBridge(b: Bridge | null): void {
  bridge = b;
}

function current(): Bridge {
  const b = bridge ?? window.__OSTREL__ ?? null;
  if (!b) throw new CommandError("", { code: null, message: "桌面核心不可用", path: null });
  return b;
}

export async function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await current().invoke(name, args)) as T;
  } catch (error) {
    if (error instanceof CommandError) throw error;
    throw new CommandError(name, parseFailure(error));
  }
}

export function on<T>(event: string, handler: (payload: T) => void): () => void {
  try {
    return current().listen(event, (e) => handler(e.payload as T));
  } catch {
    return () => {};
  }
}

export function hasBridge(): boolean {
  return (bridge ?? window.__OSTREL__ ?? null) !== null;
}
