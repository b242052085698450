import { describe, expect, it } from "vitest";
import { attachmentName, imageMarkdown, toBase64 } from "./media";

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
