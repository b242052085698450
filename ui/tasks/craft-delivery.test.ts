import { describe, expect, it } from "vitest";

import { craftOfToolOutput } from "./craft-delivery";

const made = (craft: unknown) => JSON.stringify({ craft });
const good = { artifactId: "a-1", revision: 1, title: "海报", files: [
  { name: "index.html", text: "<p>潮汐</p>" }, { name: "content.md", text: "# 潮汐" }, { name: "data.json", text: "{}" },
] };

describe("crafts from the agent's tool output", () => {
  it("are delivered with the entry page last and their texts as bytes", () => {
    const craft = craftOfToolOutput(made(good))!;
    expect(craft.files.map((f) => f.name)).toEqual(["content.md", "data.json", "index.html"]);
    expect(new TextDecoder().decode(new Uint8Array(craft.files[2]!.bytes))).toBe("<p>潮汐</p>");
    expect(craft).toMatchObject({ artifactId: "a-1", revision: 1, title: "海报" });
  });

  it.each([
    ["not JSON", "{"],
    ["no craft", JSON.stringify({ error: "craft_html_invalid" })],
    ["no entry page", made({ ...good, files: [{ name: "content.md", text: "x" }] })],
    ["a name with a folder", made({ ...good, files: [{ name: "a/index.html", text: "x" }] })],
    ["another extension", made({ ...good, files: [{ name: "style.css", text: "x" }, { name: "index.html", text: "x" }] })],
    ["revision 0", made({ ...good, revision: 0 })],
    ["no files", made({ ...good, files: [] })],
  ])("are refused for %s", (_, text) => {
    expect(craftOfToolOutput(text)).toBeNull();
  });
});
