// A worker's own way to the native core. The page's bridge is injected into
// pages only, so a worker speaks its wire (platform/webview/js/ostrel-bridge.md)
// through fetch. The core judges the request by the webview and origin that
// made it, as it judges the page's own. A reply is read by `parse` (a
// failure's text always by JSON.parse). `gzip` asks for a large reply
// packed, unpacked here: megabytes otherwise cross to the page 8 KiB a turn.
export async function workerInvoke<T>(name: string, args: Record<string, unknown>, parse: (text: string) => T = JSON.parse, options: { gzip?: boolean } = {}): Promise<T> {
  let response: Response;
  try {
    response = await fetch(`ipc://localhost/${encodeURIComponent(name)}${options.gzip ? "?reply=gzip" : ""}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
  } catch {
    throw "IPC transport failed";
  }
  const kind = response.headers.get("Ostrel-Reply");
  let value: unknown;
  try {
    const packed = response.headers.get("Ostrel-Encoding") === "gzip" && response.body;
    const text = packed ? await new Response(packed.pipeThrough(new DecompressionStream("gzip"))).text() : await response.text();
    value = kind === "json" ? parse(text) : JSON.parse(text);
  } catch {
    throw "invalid IPC reply";
  }
  if (kind === "json") return value as T;
  throw typeof value === "string" ? value : "invalid IPC reply";
}
