import { CommandError } from "./bridge";
import { REVEAL_FAILED, revealFailureText } from "./file-actions";

describe("showing a file in the file manager", () => {
  it.each([
    [{ code: "internal", message: "the system file manager could not be asked to show this vault", path: null }, REVEAL_FAILED],
    [{ code: "protected", message: "reserved", path: ".ostrel/x" }, "保留的名称"],
    [{ code: "not-found", message: "no such entry", path: "a.md" }, "找不到这一项"],
  ])("%j", (failure, part) => {
    const text = revealFailureText(new CommandError("knowledge_reveal_vault", failure));
    expect(text).toContain(part);
    expect(text).not.toContain(failure.message);
  });
});
