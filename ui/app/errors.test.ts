import { SECRET_SERVICE_UNAVAILABLE, sentenceFor, storingSentence } from "./errors";
import { CommandError } from "./bridge";
import { nameWarnings } from "./names";

describe("failure sentences", () => {
  it.each([
    [{ code: "target-exists", message: "target already exists", path: "a.md" }, "已经有同名"],
    [{ code: null, message: "target already exists", path: null }, "已经有同名"],
    [{ code: "path-escape", message: "resolved path escapes the vault root", path: null }, "知识库之外"],
    [{ code: null, message: "resolved path escapes the vault root", path: null }, "知识库之外"],
    [{ code: "not-found", message: "no document carries this identity", path: null }, "找不到"],
    [{ code: null, message: "知识库已被移除", path: null }, "知识库已被移除"],
    [{ code: "write-failed", message: "MOVE_RECOVERY_REQUIRED: 该库有跨库移动等待恢复；请先恢复或在提交前取消", path: null }, "未完成的移动"],
    // The media messages say more than their code ("unsupported").
    [{ code: "unsupported", message: "媒体文件已变化，请重新打开。", path: null }, "重新打开这篇笔记"],
    [{ code: null, message: "无法用系统播放器打开视频。", path: null }, "安装一个视频播放器"],
  ])("%j", (failure, part) => {
    const text = sentenceFor(failure);
    expect(text).toContain(part);
    expect(text).not.toMatch(/already exists|escapes the vault/);
  });
  it("keeps an unknown text but says what to do next", () => {
    const text = sentenceFor({ code: null, message: "socket closed", path: null });
    expect(text).toContain("socket closed");
    expect(text).toContain("请再试一次");
  });
});

describe("bare codes of the reader, archives, feeds and datasets", () => {
  it.each([
    ["reader_not_active", "阅读器还没有启动好"],
    ["zip_invalid", "ZIP 压缩包"],
    ["feed_private_address", "公开的网址"],
    ["DATASET_NUMBER_INVALID", "有效的数字"],
    ["reader_session_missing", "阅读器没能完成"],
    ["DATASET_SOMETHING_NEW", "数据集的操作没有完成"],
  ])("%s reads as a sentence", (code, part) => {
    const text = sentenceFor({ code: null, message: code, path: null });
    expect(text).toContain(part);
    expect(text).not.toContain(code);
  });
});

describe("refusals that share the damaged-settings code", () => {
  const corrupt = "知识库的设置文件已损坏";
  it.each([
    ["field unavailable or read-only", "笔记开头的属性区"],
    ["property value has wrong type", "类型不符"],
    ["invalid navigation siblings", "重新拖动"],
    ["navigation order busy; retry", "稍等片刻"],
    ["PROPERTY_CONFLICT: manifest changed; reload before retry", "重新打开这篇笔记"],
    ["排序已被其他窗口修改，请刷新后重试。", "排序已被其他窗口修改"],
    ["complex frontmatter requires source edit", "属性区"],
    ["something new", "没有被接受"],
  ])("%s is not shown as damage", (message, part) => {
    const text = sentenceFor({ code: "config-corrupt", message, path: null });
    expect(text).toContain(part);
    expect(text).not.toContain(corrupt);
  });
  it.each(["property manifest corrupt; originals retained", "invalid navigation order JSON", "cannot read the vault registry: it is not a readable database"])("%s is", (message) => {
    expect(sentenceFor({ code: "config-corrupt", message, path: null })).toContain(corrupt);
  });
});

describe("names on other systems", () => {
  it.each([
    ["计划.md", 0],
    ["a:b.md", 1],
    ["CON", 1],
    ["con.md", 1],
    ["notes.", 1],
    ["x".repeat(300), 1],
    ['a?"b', 1],
  ])("%s -> %d warnings", (name, n) => {
    expect(nameWarnings(name)).toHaveLength(n);
  });
});

describe("agent, model, account and extension refusals", () => {
  it.each([
    ["scope_denied", "授权文件夹"],
    ["credential_unavailable", "重新填写密钥"],
    ["provider_unavailable", "检测连接"],
    ["unauthorized", "主窗口"],
    ["invalid_credentials", "验证码登录"],
    ["session_required", "登录"],
    ["USER_MCP_CONNECTION_FAILED", "终端"],
    ["USER_MCP_COMMAND_INVALID", "完整路径"],
    ["USER_PACKAGE_LIMIT", "1000 个文件"],
    ["USER_PACKAGE_EXISTS", "先移除"],
    ["method_unknown", "更新"],
  ])("%s", (code, part) => {
    const text = sentenceFor({ code: null, message: code, path: null });
    expect(text).toContain(part);
    expect(text).not.toContain(code);
  });
});

describe("file editors", () => {
  it.each([
    [{ code: "permission-denied", message: "this file requires its managed editor save authority", path: null }, "自己的编辑器"],
    [{ code: "protected", message: "canvas files cannot be attached to a canvas", path: null }, "另一个白板"],
    [{ code: "identity-conflict", message: "a newer file editor recovery is retained", path: null }, "更新的未保存更改"],
    [{ code: null, message: "read-only-document:duplicate-id", path: null }, "相同的标识"],
    [{ code: null, message: "FILE_COMMIT_RECONCILE_REQUIRED", path: null }, "稍等几秒"],
    [{ code: null, message: "cell B2 not found in sheet 0", path: null }, "文件没有改动"],
    [{ code: "config-corrupt", message: "invalid editor table layout", path: null }, "已损坏"],
  ])("%j", (failure, part) => {
    expect(sentenceFor(failure)).toContain(part);
  });
});

describe("the identity registry's size budget", () => {
  it.each([
    [{ code: "write-failed", message: "the identity registry would exceed its size budget", path: ".ostrel/objectref-registry.json" }, "移到另一个知识库"],
    [{ code: "config-corrupt", message: "the identity registry exceeds its size budget", path: null }, "从备份恢复"],
  ])("%j says what the limit is and what to do", (failure, part) => {
    const text = sentenceFor(failure);
    expect(text).toContain(part);
    expect(text).toContain("64 MB");
    expect(text).not.toContain("磁盘空间");
  });
});

describe("a full disk", () => {
  const full = "磁盘空间不足，这次更改没有保存，原来的文件保持不变。请释放一些磁盘空间后再试一次。";
  it.each([
    [{ code: "persist-failed", message: full, path: "n.md" }, "原来的文件保持不变"],
    [{ code: "persist-failed", message: `PROPERTY_PARTIAL_COMMIT: 正文可能已提交，属性待恢复；${full}`, path: null }, "笔记已保存"],
    [{ code: "persist-failed", message: "cannot create the registry data dir: No space left on device", path: null }, "磁盘空间"],
  ])("%j says so, never that a file is damaged", (failure, part) => {
    const text = sentenceFor(failure);
    expect(text).toContain(part);
    expect(text).not.toContain("损坏");
    expect(text).not.toContain("备份");
  });
});

describe("storing a key or a session", () => {
  it("reads a missing secret service as such, other refusals as usual", () => {
    expect(storingSentence(new CommandError("stage_credential", { code: null, message: "credential_unavailable", path: null }))).toBe(SECRET_SERVICE_UNAVAILABLE);
    expect(storingSentence(new CommandError("stage_credential", { code: null, message: "unauthorized", path: null }))).toContain("主窗口");
  });
});
