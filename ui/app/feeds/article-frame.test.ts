import { describe, expect, it } from "vitest";
import { ARTICLE_POLICY, articleDocument, escapeHtml } from "./article-frame";

describe("article frame", () => {
  it("escapes the title and meta, which come as text", () => {
    const doc = articleDocument({ title: "<script>x</script>", meta: "a & \"b\"", body: "<p>ok</p>" });
    expect(doc).not.toContain("<script>x");
    expect(doc).toContain("&lt;script&gt;x&lt;/script&gt;");
    expect(doc).toContain("a &amp; &quot;b&quot;");
    expect(doc).toContain("<article><p>ok</p></article>");
  });
  it("carries a policy without any script source", () => {
    const doc = articleDocument({ title: "t", meta: "", body: "" });
    expect(doc).toContain(`content="${ARTICLE_POLICY}"`);
    expect(ARTICLE_POLICY).toContain("default-src 'none'");
    expect(ARTICLE_POLICY).not.toMatch(/script-src/);
  });
  it("escapes every markup character", () => {
    expect(escapeHtml(`<a href='x'>&"</a>`)).toBe("&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  });
});
