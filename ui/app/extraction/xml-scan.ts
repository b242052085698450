// A forward scan of an XML part as open, close and text events: enough for
// the text of office documents, and the same in the page and in tests (no
// DOMParser). Comments, processing instructions and CDATA are skipped.
export type XmlEvent =
  | { type: "open"; name: string; attrs: Record<string, string>; selfClosing: boolean }
  | { type: "close"; name: string }
  | { type: "text"; text: string };

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };

export function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, body: string) => {
    if (body.startsWith("#x")) return safeChar(parseInt(body.slice(2), 16)) ?? whole;
    if (body.startsWith("#")) return safeChar(parseInt(body.slice(1), 10)) ?? whole;
    return ENTITIES[body] ?? whole;
  });
}

function safeChar(code: number): string | null {
  return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : null;
}

const ATTR = /([^\s=]+)\s*=\s*("([^"]*)"|'([^']*)')/g;

// `cursor.at`, when given, follows how far the scan has read.
export function* scanXml(xml: string, cursor?: { at: number }): Generator<XmlEvent> {
  let at = 0;
  while (at < xml.length) {
    if (cursor) cursor.at = at;
    const lt = xml.indexOf("<", at);
    if (lt < 0) {
      yield { type: "text", text: decodeEntities(xml.slice(at)) };
      return;
    }
    if (lt > at) yield { type: "text", text: decodeEntities(xml.slice(at, lt)) };
    if (xml.startsWith("<!--", lt)) {
      const end = xml.indexOf("-->", lt + 4);
      at = end < 0 ? xml.length : end + 3;
      continue;
    }
    if (xml.startsWith("<![CDATA[", lt)) {
      const end = xml.indexOf("]]>", lt + 9);
      yield { type: "text", text: xml.slice(lt + 9, end < 0 ? xml.length : end) };
      at = end < 0 ? xml.length : end + 3;
      continue;
    }
    const gt = xml.indexOf(">", lt);
    if (gt < 0) return;
    at = gt + 1;
    const body = xml.slice(lt + 1, gt);
    if (body.startsWith("?") || body.startsWith("!")) continue;
    if (body.startsWith("/")) {
      yield { type: "close", name: body.slice(1).trim() };
      continue;
    }
    const selfClosing = body.endsWith("/");
    const inner = selfClosing ? body.slice(0, -1) : body;
    const space = inner.search(/\s/);
    const name = space < 0 ? inner : inner.slice(0, space);
    const attrs: Record<string, string> = {};
    if (space >= 0) {
      for (const m of inner.slice(space).matchAll(ATTR)) attrs[m[1]!] = decodeEntities(m[3] ?? m[4] ?? "");
    }
    yield { type: "open", name, attrs, selfClosing };
    if (selfClosing) yield { type: "close", name };
  }
}

// Characters of XML scanned between two pauses: a sheet or document part of
// megabytes is then never one unbroken stretch of work.
export const XML_STEP = 64 * 1024;

// The events of `xml`, with `pause` awaited after every `step` characters.
export async function* pacedXml(xml: string, pause: () => Promise<void>, step = XML_STEP): AsyncGenerator<XmlEvent> {
  const cursor = { at: 0 };
  let next = step;
  for (const e of scanXml(xml, cursor)) {
    if (cursor.at >= next) {
      next = cursor.at + step;
      await pause();
    }
    yield e;
  }
}
