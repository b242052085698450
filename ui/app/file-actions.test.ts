import { CommandError } from "./bridge";
import { REVEAL_FAILED, SYSTEM_OPEN_FAILED, revealFailureText, systemOpenFailureText } from "./file-actions";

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

describe("opening a file with its default application", () => {
  it.each([
    [{ code: "internal", message: "the default application could not be asked to open this file", path: null }, SYSTEM_OPEN_FAILED],
    [{ code: "not-found", message: "no such entry", path: "a.pdf" }, "找不到这一项"],
  ])("%j", (failure, part) => {
    const text = systemOpenFailureText(new CommandError("knowledge_vault_system_open", failure));
    expect(text).toContain(part);
    expect(text).not.toContain(failure.message);
  });
});
