// A small XML reader for the parts of a spreadsheet package: elements with
// their attributes, children and text, namespace prefixes dropped. Enough
// for the regular markup those parts hold; comments, processing
// instructions and DOCTYPEs are skipped.

export interface XmlElement {
  name: string;
  attrs: Record<string, string>;
  children: XmlElement[];
  text: string;
}

const ENTITY: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };

export function decodeEntities(s: string): string {
  if (!s.includes("&")) return s;
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (all, body: string) => {
    if (body.startsWith("#x")) return String.fromCodePoint(parseInt(body.slice(2), 16));
    if (body.startsWith("#")) return String.fromCodePoint(parseInt(body.slice(1), 10));
    return ENTITY[body] ?? all;
  });
}

const local = (name: string) => name.slice(name.indexOf(":") + 1);
const ATTR = /([^\s=]+)\s*=\s*("([^"]*)"|'([^']*)')/g;

export function parseXml(text: string): XmlElement {
  const root: XmlElement = { name: "#document", attrs: {}, children: [], text: "" };
  const stack: XmlElement[] = [root];
  let at = 0;
  while (at < text.length) {
    const open = text.indexOf("<", at);
    if (open < 0) break;
    if (open > at) stack[stack.length - 1]!.text += decodeEntities(text.slice(at, open));
    if (text.startsWith("<!--", open)) {
      at = text.indexOf("-->", open) + 3;
      if (at < 3) break;
      continue;
    }
    if (text.startsWith("<![CDATA[", open)) {
      const end = text.indexOf("]]>", open);
      stack[stack.length - 1]!.text += text.slice(open + 9, end < 0 ? text.length : end);
      at = end < 0 ? text.length : end + 3;
      continue;
    }
    const close = text.indexOf(">", open);
    if (close < 0) break;
    const tag = text.slice(open + 1, close);
    at = close + 1;
    if (tag.startsWith("?") || tag.startsWith("!")) continue;
    if (tag.startsWith("/")) {
      if (stack.length > 1) stack.pop();
      continue;
    }
    const selfClosing = tag.endsWith("/");
    const body = selfClosing ? tag.slice(0, -1) : tag;
    const space = body.search(/\s/);
    const name = local(space < 0 ? body : body.slice(0, space));
    const attrs: Record<string, string> = {};
    if (space >= 0) {
      for (const m of body.slice(space).matchAll(ATTR)) attrs[local(m[1]!)] = decodeEntities(m[3] ?? m[4] ?? "");
    }
    const el: XmlElement = { name, attrs, children: [], text: "" };
    stack[stack.length - 1]!.children.push(el);
    if (!selfClosing) stack.push(el);
  }
  return root;
}

export function child(el: XmlElement | undefined, name: string): XmlElement | undefined {
  return el?.children.find((c) => c.name === name);
}

export function children(el: XmlElement | undefined, name: string): XmlElement[] {
  return el ? el.children.filter((c) => c.name === name) : [];
}

// The text of an element and all below it, in document order.
export function deepText(el: XmlElement): string {
  return el.text + el.children.map(deepText).join("");
}
