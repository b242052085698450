import { extensionTitle, lifecycleText, mcpDefinition, mcpRemoval, packageKindText } from "./extensions-view";

describe("installed extensions as listed", () => {
  it("names the official ones and says where each stands", () => {
    expect(extensionTitle("x", { packageId: "ostrel.reader", contributionId: "x", surfaceId: "reader" })).toBe("阅读器");
    expect(extensionTitle("other.ext")).toBe("other.ext");
    expect(lifecycleText({ id: "a", desiredState: "disabled", lifecycleState: "inactive", reason: null })).toBe("已停用");
    expect(lifecycleText({ id: "a", desiredState: "enabled", lifecycleState: "active", reason: null })).toBe("运行中");
    expect(lifecycleText({ id: "a", desiredState: "enabled", lifecycleState: "inactive", reason: "LEASE_UNAVAILABLE" })).toContain("等待");
  });
});

describe("local skills and plug-ins as listed", () => {
  it("says what each is and whether it is switched off", () => {
    expect(packageKindText({ kind: "skill", enabled: true })).toBe("技能");
    expect(packageKindText({ kind: "plugin", enabled: false })).toBe("插件 · 已停用");
  });
});

describe("removing a saved MCP server", () => {
  const keyed = "user.mcp.0123456789abcdef.connector";
  it.each([
    [{ connectorId: "s-1", auth: "token", credentialConnectorId: keyed, credentialRevision: "2", hasKey: true },
      { via: "agent", args: { method: "deleteConnectorConfiguration", input: { connectorId: keyed, revision: "2" } } }],
    [{ connectorId: "s-1", auth: "token", credentialConnectorId: keyed, hasKey: false },
      { via: "agent", args: { method: "deleteConnectorConfiguration", input: { connectorId: keyed, revision: "0" } } }],
    [{ connectorId: "s-2", auth: "none" },
      { via: "runtime", args: { operation: "discard", input: { connectorId: "s-2" } } }],
    [{ auth: "token" }, { via: "runtime", args: { operation: "discard", input: { connectorId: null } } }],
  ])("%j", (item, removal) => {
    expect(mcpRemoval(item)).toEqual(removal);
  });
});

describe("adding an MCP server from the form", () => {
  const blank = { name: "", url: "", command: "", args: "", keyEnv: "", key: "" };
  it.each([
    [{ name: "远程", url: " https://mcp.example.com/mcp " },
      { definition: { name: "远程", transport: "http", url: "https://mcp.example.com/mcp", auth: "oauth" } }],
    [{ name: "本机", url: "http://127.0.0.1:8080/mcp" },
      { definition: { name: "本机", transport: "http", url: "http://127.0.0.1:8080/mcp", auth: "oauth" } }],
    [{ name: "fs", command: "node", args: "a.mjs  /tmp" },
      { definition: { name: "fs", transport: "stdio", command: "node", args: ["a.mjs", "/tmp"], auth: "none" } }],
    [{ name: "keyed", command: "node", keyEnv: "API_KEY", key: "k" },
      { definition: { name: "keyed", transport: "stdio", command: "node", args: [], auth: "token", tokenEnv: "API_KEY" } }],
  ])("%j", (form, expected) => {
    expect(mcpDefinition({ ...blank, ...form })).toEqual(expected);
  });
  it.each([
    [{ name: "x" }, "名称"],
    [{ name: "x", url: "http://mcp.example.com/mcp" }, "https://"],
    [{ name: "x", url: "https://mcp.example.com/mcp", key: "k" }, "清空"],
    [{ name: "x", command: "node", keyEnv: "API_KEY" }, "同时填写"],
  ])("refuses %j", (form, word) => {
    const checked = mcpDefinition({ ...blank, ...form });
    expect("problem" in checked && checked.problem).toContain(word);
  });
});
