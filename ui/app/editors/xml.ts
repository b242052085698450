// A small XML reader for the parts of a spreadsheet package: elements with
// their attributes, children and text, namespace prefixes dropped. Enough
// for the regular markup those parts hold; comments, processing
// instructions and DOCTYPEs are skipped.
import { scanXml } from "../extraction/xml-scan";
import type { ReadBudget } from "./workbook-limits";

export interface XmlElement {
  name: string;
  attrs: Record<string, string>;
  children: XmlElement[];
  text: string;
}

export const local = (name: string) => name.slice(name.indexOf(":") + 1);

// A part as a tree. With a budget, each element is admitted before it is
// made, so a part of too many or too deeply nested elements is refused
// rather than built.
export function parseXml(text: string, budget?: ReadBudget): XmlElement {
  const root: XmlElement = { name: "#document", attrs: {}, children: [], text: "" };
  const stack: XmlElement[] = [root];
  for (const e of scanXml(text)) {
    const top = stack[stack.length - 1]!;
    if (e.type === "text") top.text += e.text;
    else if (e.type === "close") {
      if (stack.length > 1) stack.pop();
    } else {
      budget?.element(stack.length);
      const attrs: Record<string, string> = {};
      for (const [k, v] of Object.entries(e.attrs)) attrs[local(k)] = v;
      const el: XmlElement = { name: local(e.name), attrs, children: [], text: "" };
      top.children.push(el);
      stack.push(el);
    }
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
