// Settings › 扩展: the installed extensions with their switches, the
// remote packages (install with progress and cancel, roll back), local
// skills and plug-ins, and the person's own MCP servers (add, check and
// list their tools, stop a check that runs long, remove).
import { commands } from "../commands";
import { clear, h } from "../dom";
import { errorSentence } from "../errors";
import { knownTitle } from "./extension-names";
import { mountRemotePackages } from "./remote-packages";

interface ExtensionState {
  id: string;
  desiredState: "enabled" | "disabled";
  lifecycleState: string;
  reason: string | null;
}

interface Application {
  packageId: string;
  contributionId: string;
  surfaceId: string;
}

export function extensionTitle(id: string, app?: Application): string {
  return knownTitle(id) ?? knownTitle(app?.packageId ?? "") ?? app?.packageId ?? id;
}

export function lifecycleText(e: ExtensionState): string {
  if (e.desiredState === "disabled") return "已停用";
  if (e.lifecycleState === "active") return "运行中";
  if (e.reason === "LEASE_UNAVAILABLE") return "已启用，正在等待运行环境";
  return "已启用";
}

function rows(value: unknown): Record<string, unknown>[] {
  if (Array.isArray(value)) return value as Record<string, unknown>[];
  const v = value as Record<string, unknown> | null;
  for (const key of ["items", "packages", "servers", "tools"]) if (v && Array.isArray(v[key])) return v[key] as Record<string, unknown>[];
  return [];
}

export function packageKindText(item: Record<string, unknown>): string {
  const kind = item.kind === "plugin" ? "插件" : "技能";
  return item.enabled === false ? `${kind} · 已停用` : kind;
}

function nameOf(item: Record<string, unknown>): string {
  for (const key of ["title", "name", "displayName", "id", "packageId"]) if (typeof item[key] === "string") return item[key] as string;
  return "未命名";
}

// The command that removes a saved MCP server: one with a key goes through
// the agent host, which deletes the key from the system's secret service
// with it; the runtime alone cannot.
export type McpRemoval =
  | { via: "agent"; args: { method: string; input: Record<string, unknown> } }
  | { via: "runtime"; args: { operation: string; input: Record<string, unknown> } };

// The definition a filled-in form adds, or the sentence that says what is
// missing: a server address means a remote server that signs in, a command
// a local one (with its key variable when it needs a key).
export function mcpDefinition(form: { name: string; url: string; command: string; args: string; keyEnv: string; key: string }):
  { definition: Record<string, unknown> } | { problem: string } {
  const name = form.name.trim();
  const url = form.url.trim();
  const command = form.command.trim();
  if (!name || (!url && !command)) return { problem: "请填写服务器名称，以及启动命令或服务器地址。" };
  if (url) {
    if (command || form.keyEnv.trim() || form.key) return { problem: "远程服务器只需要名称和地址，登录在浏览器里完成。请清空命令和密钥。" };
    if (!/^https:\/\/[^/]/.test(url) && !/^http:\/\/(127\.0\.0\.1|localhost|\[::1\])[:/]/.test(url)) {
      return { problem: "服务器地址要以 https:// 开头。" };
    }
    return { definition: { name, transport: "http", url, auth: "oauth" } };
  }
  const keyEnv = form.keyEnv.trim();
  if (Boolean(keyEnv) !== Boolean(form.key)) return { problem: "需要密钥的服务器请同时填写密钥变量名和密钥。" };
  const args = form.args.split(/\s+/).filter(Boolean);
  return { definition: keyEnv ? { name, transport: "stdio", command, args, auth: "token", tokenEnv: keyEnv }
    : { name, transport: "stdio", command, args, auth: "none" } };
}

// Each wait for the browser's redirect lasts about a minute; the sign-in
// page stays usable for ten.
const SIGN_IN_WAITS = 9;

export function mcpRemoval(item: Record<string, unknown>): McpRemoval {
  if (item.auth === "token" && typeof item.credentialConnectorId === "string") {
    return { via: "agent", args: { method: "deleteConnectorConfiguration",
      input: { connectorId: item.credentialConnectorId, revision: String(item.credentialRevision ?? "0") } } };
  }
  return { via: "runtime", args: { operation: "discard", input: { connectorId: item.connectorId ?? null } } };
}

export function mountExtensions(container: HTMLElement): () => void {
  const installed = h("ul", { class: "ext-installed", "aria-label": "已安装的扩展" });
  const status = h("p", { class: "ext-status", role: "status" });
  const remote = h("div", { class: "ext-remote" });
  const local = h("ul", { class: "ext-local", "aria-label": "本地技能和插件" });
  const mcpList = h("ul", { class: "mcp-servers", "aria-label": "MCP 服务器" });
  const mcpName = h("input", { class: "mcp-name", placeholder: "名称", "aria-label": "服务器名称" }) as HTMLInputElement;
  const mcpCommand = h("input", { class: "mcp-command", placeholder: "命令，例如 node", spellcheck: "false", "aria-label": "启动命令" }) as HTMLInputElement;
  const mcpArgs = h("input", { class: "mcp-args", placeholder: "参数，用空格分开", spellcheck: "false", "aria-label": "参数" }) as HTMLInputElement;
  // A server that needs a key gets it in the variable it names; the key goes
  // to the system's credential store and is not kept here.
  const mcpKeyEnv = h("input", { class: "mcp-key-env", placeholder: "密钥变量名（可选）", spellcheck: "false", "aria-label": "密钥变量名" }) as HTMLInputElement;
  const mcpKey = h("input", { class: "mcp-key", type: "password", placeholder: "密钥（可选）", autocomplete: "off", "aria-label": "密钥" }) as HTMLInputElement;
  const mcpUrl = h("input", { class: "mcp-url", placeholder: "或远程服务器地址 https://…（在浏览器中登录）", spellcheck: "false", "aria-label": "服务器地址" }) as HTMLInputElement;
  const mcpTools = h("ul", { class: "mcp-tools", "aria-label": "工具" });
  const mcpStop = h("button", { class: "btn btn-ghost mcp-stop", hidden: true, onclick: () => void stopMcp() }, "停止");
  let running: string | null = null;

  const say = (text: string, kind: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kind;
    status.scrollIntoView?.({ block: "nearest" });
  };

  container.append(h("section", { class: "settings-section ext-view" },
    h("h3", {}, "已安装的扩展"), installed,
    h("h3", {}, "可用扩展"),
    // Nothing here is needed to use an extension: this build carries them all.
    h("p", { class: "ext-bundled muted" }, "这个版本已附带全部官方扩展，不需要另外安装：在上面的“已安装的扩展”中用开关启用或停用。下面的扩展包只用于更新到更新的版本，需要能连接扩展分发服务。"),
    remote,
    h("h3", {}, "本地技能和插件"), local,
    h("div", { class: "ext-local-add" },
      h("button", { class: "btn btn-ghost ext-pick-file", onclick: () => void pickLocal("file") }, "添加文件…"),
      h("button", { class: "btn btn-ghost ext-pick-folder", onclick: () => void pickLocal("folder") }, "添加文件夹…")),
    h("h3", {}, "MCP 服务器"), mcpList,
    h("div", { class: "mcp-form" }, mcpName, mcpCommand, mcpArgs, mcpKeyEnv, mcpKey, mcpUrl,
      h("button", { class: "btn btn-primary mcp-add", onclick: () => void addMcp() }, "添加并检测"), mcpStop),
    mcpTools, status));
  const unmountRemote = mountRemotePackages(remote);

  async function loadInstalled(): Promise<void> {
    try {
      const snap = await commands.vesko_rpc_v1<{ applications: Application[]; extensions: ExtensionState[] }>({ method: "snapshot", input: {} });
      clear(installed);
      if (snap.extensions.length === 0) installed.append(h("li", { class: "muted" }, "还没有安装扩展。"));
      for (const e of snap.extensions) {
        const app = snap.applications.find((a) => a.contributionId === e.id);
        const on = e.desiredState === "enabled";
        installed.append(h("li", { class: "ext-item", "data-extension": e.id },
          h("span", { class: "ext-title" }, extensionTitle(e.id, app)),
          h("span", { class: "ext-state muted" }, lifecycleText(e)),
          h("label", { class: "ext-switch" },
            h("input", { type: "checkbox", checked: on, "aria-label": on ? "停用" : "启用", onchange: () => void toggle(e.id, !on) }), "启用")));
      }
    } catch (error) {
      clear(installed);
      installed.append(h("li", { class: "muted" }, errorSentence(error)));
    }
  }

  async function toggle(id: string, enable: boolean): Promise<void> {
    say(enable ? "正在启用…" : "正在停用…");
    try {
      await commands.vesko_rpc_v1({ method: "action", input: { action: { type: enable ? "enable" : "disable", extensionId: id, idempotencyKey: crypto.randomUUID() } } });
      say(enable ? "已启用。" : "已停用。");
    } catch (error) {
      say(errorSentence(error), "error");
    }
    await loadInstalled();
  }

  async function loadLocal(): Promise<void> {
    try {
      const inventory = await commands.vesko_user_package_command({ operation: "inventory", input: {} });
      clear(local);
      const items = rows(inventory);
      if (items.length === 0) local.append(h("li", { class: "muted" }, "还没有本地技能或插件。"));
      for (const item of items) {
        const on = item.enabled !== false;
        local.append(h("li", { class: "ext-local-item", "data-package": String(item.packageId ?? "") },
          h("span", { class: "ext-title" }, nameOf(item)),
          h("span", { class: "ext-state muted" }, packageKindText(item)),
          h("label", { class: "ext-switch" },
            h("input", { type: "checkbox", checked: on, "aria-label": on ? "停用" : "启用", onchange: () => void switchLocal(item, !on) }), "启用"),
          h("button", { class: "btn btn-ghost ext-local-remove", onclick: () => void removeLocal(item) }, "卸载")));
      }
    } catch (error) {
      clear(local);
      local.append(h("li", { class: "muted" }, errorSentence(error)));
    }
  }

  async function switchLocal(item: Record<string, unknown>, enabled: boolean): Promise<void> {
    try {
      await commands.vesko_user_package_command({ operation: "switch", input: { packageId: item.packageId, enabled } });
      say(enabled ? `已启用“${nameOf(item)}”。` : `已停用“${nameOf(item)}”。`);
    } catch (error) {
      say(errorSentence(error), "error");
    }
    await loadLocal();
  }

  async function removeLocal(item: Record<string, unknown>): Promise<void> {
    try {
      await commands.vesko_user_package_command({ operation: "discard", input: { packageId: item.packageId } });
      say(`已卸载“${nameOf(item)}”。`);
    } catch (error) {
      say(errorSentence(error), "error");
    }
    await loadLocal();
  }

  async function pickLocal(kind: "file" | "folder"): Promise<void> {
    try {
      const preview = await commands.vesko_user_package_pick({ kind });
      if (!preview) return;
      say(`已读取“${nameOf(preview)}”（${packageKindText(preview)}）。确认后添加。`);
      const done = () => {
        confirm.remove();
        cancel.remove();
      };
      const confirm = h("button", { class: "btn btn-primary ext-commit", onclick: () => void (async () => {
        try {
          await commands.vesko_user_package_command({ operation: "commit", input: { previewId: preview.previewId ?? null } });
          done();
          say(`已添加“${nameOf(preview)}”。`);
          await loadLocal();
        } catch (error) {
          say(errorSentence(error), "error");
        }
      })() }, "确认添加");
      const cancel = h("button", { class: "btn btn-ghost ext-commit-cancel", onclick: () => void (async () => {
        done();
        say("已取消添加。");
        // best effort: the preview was never committed; one the discard misses is never installed.
        await commands.vesko_user_package_command({ operation: "discard", input: { previewId: preview.previewId ?? null } }).catch(() => undefined);
      })() }, "取消");
      status.append(" ", confirm, " ", cancel);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  function showTools(probe: unknown): void {
    clear(mcpTools);
    const tools = rows(probe);
    if (tools.length === 0) mcpTools.append(h("li", { class: "muted" }, "这个服务器没有提供工具。"));
    for (const tool of tools) mcpTools.append(h("li", { class: "mcp-tool" }, nameOf(tool)));
  }

  async function loadMcp(): Promise<void> {
    try {
      const info = await commands.vesko_user_mcp_command({ operation: "info", input: {} });
      clear(mcpList);
      const items = rows(info);
      if (items.length === 0) mcpList.append(h("li", { class: "muted" }, "还没有 MCP 服务器。"));
      for (const item of items) {
        const tools = rows(item);
        mcpList.append(h("li", { class: "mcp-server", "data-connector": String(item.connectorId ?? "") },
          h("span", { class: "ext-title" }, nameOf(item)),
          h("span", { class: "ext-state muted" }, item.auth === "oauth" && item.signedIn !== true ? "未登录"
            : `${tools.length} 个工具`),
          item.auth === "oauth"
            ? h("button", { class: "btn btn-ghost mcp-sign-in", onclick: () => void startMcp(item, true) }, "登录")
            : null,
          h("button", { class: "btn btn-ghost mcp-start", onclick: () => void startMcp(item) }, "启动"),
          h("button", { class: "btn btn-ghost mcp-remove", onclick: () => void (async () => {
            try {
              await removeMcp(item);
              await loadMcp();
            } catch (error) {
              say(errorSentence(error), "error");
            }
          })() }, "移除")));
      }
    } catch (error) {
      clear(mcpList);
      mcpList.append(h("li", { class: "muted" }, errorSentence(error)));
    }
  }

  async function removeMcp(item: Record<string, unknown>): Promise<void> {
    const removal = mcpRemoval(item);
    if (removal.via === "agent") await commands.agent_rpc(removal.args);
    else await commands.vesko_user_mcp_command(removal.args);
  }

  // Signs a remote server in: the sign-in page opens in the browser, and its
  // redirect back is awaited here; the tokens stay with the native host.
  async function signIn(input: Record<string, unknown>, name: string): Promise<Record<string, unknown>> {
    const begun = await commands.vesko_user_mcp_command({ operation: "probe", input: { ...input, authorization: "begin" } });
    await commands.open_external_url({ url: String(begun.authorizationUrl) });
    say(`已在浏览器中打开“${name}”的登录页面。登录完成后回到这里。`);
    for (let attempt = 1; ; attempt += 1) {
      try {
        return await commands.vesko_user_mcp_command({ operation: "probe", input: { ...input, authorization: "wait" } });
      } catch (error) {
        const code = error instanceof Error ? error.message : String(error);
        if (code !== "USER_MCP_SIGN_IN_PENDING" || attempt >= SIGN_IN_WAITS || running !== input.operationId) throw error;
      }
    }
  }

  // Starts a saved server once, as it was added, and lists its tools.
  async function startMcp(item: Record<string, unknown>, signingIn = false): Promise<void> {
    const operationId = crypto.randomUUID();
    running = operationId;
    mcpStop.hidden = false;
    clear(mcpTools);
    say(`正在启动“${nameOf(item)}”并读取它的工具…`);
    try {
      const input = { operationId, connectorId: item.connectorId ?? null };
      const probe = signingIn ? await signIn(input, nameOf(item))
        : await commands.vesko_user_mcp_command({ operation: "probe", input });
      showTools(probe);
      say(`“${nameOf(item)}”可以使用。`);
      await loadMcp();
    } catch (error) {
      say(errorSentence(error), "error");
    } finally {
      running = null;
      mcpStop.hidden = true;
    }
  }

  async function addMcp(): Promise<void> {
    const key = mcpKey.value;
    const checked = mcpDefinition({ name: mcpName.value, url: mcpUrl.value, command: mcpCommand.value, args: mcpArgs.value,
      keyEnv: mcpKeyEnv.value, key });
    if ("problem" in checked) {
      say(checked.problem, "error");
      return;
    }
    const { definition } = checked;
    const name = String(definition.name);
    const operationId = crypto.randomUUID();
    running = operationId;
    mcpStop.hidden = false;
    clear(mcpTools);
    say("正在启动服务器并读取它的工具…");
    try {
      const configured = await commands.vesko_user_mcp_command({ operation: "configure", input: { operationId, definition } });
      if (definition.auth === "token") {
        await commands.stage_credential({ secret: key, input: { kind: "connector", target: {
          connectorId: configured.credentialConnectorId, expectedRevision: configured.credentialRevision, settings: {} } } });
        mcpKey.value = "";
      }
      const probe = definition.auth === "oauth" ? await signIn({ operationId }, name)
        : await commands.vesko_user_mcp_command({ operation: "probe", input: { operationId } });
      showTools(probe);
      await commands.vesko_user_mcp_command({ operation: "commit", input: { operationId } });
      mcpUrl.value = "";
      say(`已添加“${name}”。`);
      await loadMcp();
    } catch (error) {
      say(errorSentence(error), "error");
    } finally {
      running = null;
      mcpStop.hidden = true;
    }
  }

  async function stopMcp(): Promise<void> {
    if (!running) return;
    try {
      await commands.vesko_user_mcp_command({ operation: "cancel", input: { operationId: running } });
      say("已停止。");
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  void loadInstalled();
  void loadLocal();
  void loadMcp();
  return () => unmountRemote();
}
