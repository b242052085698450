import { describe, expect, it } from "vitest";
import { CommandError } from "../bridge";
import { readerSentence } from "./reader-errors";

const fail = (code: string) => new CommandError("reader", { code: null, message: code, path: null });

describe("the reader's failures as sentences", () => {
  it.each([
    "reader_not_active", "reader_generation_retired", "reader_identity_missing", "reader_identity_conflict",
    "reader_file_unavailable", "reader_file_changed", "reader_pdf_invalid", "reader_session_limit",
    "annotation_source_changed", "annotation_revision_conflict", "annotation_scope_denied",
    "reader_some_new_code", "default_handler_unavailable",
  ])("%s reads as a sentence with no code in it", (code) => {
    const sentence = readerSentence(fail(code));
    expect(sentence).not.toContain(code);
    expect(sentence).toMatch(/[\u4e00-\u9fff]/);
    expect(sentence.endsWith("。")).toBe(true);
  });

  it("tells a moved file from a changed one", () => {
    expect(readerSentence(fail("reader_file_unavailable"))).toContain("重新定位");
    expect(readerSentence(fail("annotation_source_changed"))).toContain("重新打开");
  });
});
