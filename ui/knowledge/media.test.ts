import { describe, expect, it } from "vitest";
import { attachmentName, attachmentPath, clipboardImages, imageMarkdown, mediaUrl, toBase64 } from "./media";

describe("pasted images", () => {
  it("names clipboard images by their type and keeps real names", () => {
    expect(attachmentName({ name: "image", type: "image/png" }, 0)).toBe("pasted-1.png");
    expect(attachmentName({ name: "", type: "image/jpeg" }, 2)).toBe("pasted-3.jpg");
    expect(attachmentName({ name: "IMG 01.JPG", type: "image/jpeg" }, 0)).toBe("IMG 01.JPG");
  });

  it("escapes paths so the Markdown link holds", () => {
    expect(imageMarkdown("attachments/Q3-plan-S/a b(1).png")).toBe("![](attachments/Q3-plan-S/a%20b(1).png)");
    expect(imageMarkdown("attachments/x-S/图.png")).toBe("![](attachments/x-S/%E5%9B%BE.png)");
  });

  it("encodes bytes as standard Base64 across chunk boundaries", () => {
    const bytes = new Uint8Array(0x8000 * 2 + 5).map((_, i) => i % 251);
    const back = Uint8Array.from(atob(toBase64(bytes)), (c) => c.charCodeAt(0));
    expect(back).toEqual(bytes);
    expect(toBase64(new Uint8Array([0x89, 0x50]))).toBe("iVA=");
  });
});

describe("images read from the clipboard", () => {
  const item = (parts: Record<string, string>) =>
    ({ types: Object.keys(parts), getType: async (t: string) => new Blob([parts[t]], { type: t }) }) as unknown as ClipboardItem;

  it("takes the image of each item and leaves text alone", async () => {
    const files = await clipboardImages(async () => [item({ "image/png": "PNGBYTES" }), item({ "text/plain": "hi" }), item({ "text/html": "<b>", "image/jpeg": "JPG" })]);
    expect(files.map((f) => [f.type, f.size])).toEqual([
      ["image/png", 8],
      ["image/jpeg", 3],
    ]);
    expect(new TextDecoder().decode(await files[0].arrayBuffer())).toBe("PNGBYTES");
    expect(attachmentName(files[0], 0)).toBe("pasted-1.png");
  });

  it("keeps to the batch limit", async () => {
    const files = await clipboardImages(async () => Array.from({ length: 12 }, () => item({ "image/png": "x" })));
    expect(files).toHaveLength(10);
  });
});

describe("media URLs", () => {
  it("gives the player the http form and fetch the scheme", () => {
    expect(mediaUrl("abc", "player")).toBe("http://ostrel-media.localhost/abc");
    expect(mediaUrl("abc", "scheme")).toBe("ostrel-media://localhost/abc");
  });
});

describe("attachment images in the preview", () => {
  it("reads the vault path of pasted links and nothing else", () => {
    expect(attachmentPath(imageMarkdown("attachments/截图-S/a b.png").slice(4, -1))).toBe("attachments/截图-S/a b.png");
    expect(attachmentPath("https://example.com/attachments/x.png")).toBeNull();
    expect(attachmentPath("attachments/only-two.png")).toBeNull();
    expect(attachmentPath("attachments/d-S/sub/x.png")).toBeNull();
    expect(attachmentPath("attachments/d-S/%E0%A4%A.png")).toBeNull();
  });
});
