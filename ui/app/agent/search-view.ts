// Settings › 联网搜索: the web-search service's key, given once (the desktop
// stages it into the system's secret service and the page forgets it at
// once; only its preview comes back), switched on or off, checked and
// removed. While it is on, the agent's web_search tool searches through it.
import { clear, confirmDialog, h } from "../dom";
import { errorSentence, storingSentence } from "../errors";
import { agentRpc, commandId, credentialPreviews } from "./agent-api";
import { commands } from "../commands";

export const SEARCH_PROVIDER = "tavily";

export interface SearchConfiguration {
  searchConfigId: string;
  providerId: string;
  searchRevision: string;
  enabled: boolean;
}

// The staging target of a new key, or of a key replacing the configured one.
export function searchStageInput(current: SearchConfiguration | null): { kind: string; target: Record<string, unknown> } {
  return current
    ? { kind: "search-service", target: { kind: "existing", searchConfigId: current.searchConfigId, expectedSearchRevision: current.searchRevision } }
    : { kind: "search-service", target: { kind: "create", providerId: SEARCH_PROVIDER, endpointPolicyRef: "tavily-search-v1", expectedAbsent: true } };
}

export function searchProbeSentence(probe: unknown): string {
  const p = (probe ?? {}) as { status?: string; reason?: string | null };
  if (p.status === "passed") return "连接正常，智能体可以联网搜索。";
  switch (p.reason) {
    case "authentication_failed":
      return "连接失败：搜索服务不接受这个密钥。请在服务商处确认密钥，然后点“更换密钥”重新填写。";
    case "endpoint_rejected":
      return "连接失败：搜索服务拒绝了请求或无法连接。请检查网络和账户额度，稍后再试。";
    case "response_invalid":
      return "连接失败：搜索服务的回答无法识别。请稍后再试；若仍出现，请联系服务商。";
    default:
      return "连接检测没有通过。请检查网络和密钥后再试。";
  }
}

export function mountSearchService(container: HTMLElement): { refresh: () => Promise<void> } {
  const state = h("div", { class: "search-service-state" });
  const status = h("p", { class: "search-service-status", role: "status" });
  const key = h("input", { class: "search-service-key", type: "password", autocomplete: "off", spellcheck: "false", placeholder: "搜索服务的访问密钥", "aria-label": "搜索服务密钥" }) as HTMLInputElement;
  const save = h("button", { class: "btn btn-primary search-service-save", onclick: () => void stage() }, "保存密钥");
  let current: SearchConfiguration | null = null;

  container.append(h("section", { class: "settings-section search-service-view" },
    h("h3", {}, "联网搜索"),
    h("p", { class: "muted" }, "填写 Tavily 搜索服务的访问密钥后，智能体可以在对话中搜索网页，并在回答中注明来源。"),
    state,
    h("div", { class: "models-form search-service-form" }, h("label", {}, "密钥", key), save),
    h("p", { class: "muted" }, "密钥保存在系统的密钥服务中，不会写入普通文件；保存后这里只显示它的前后几位。"),
    status));

  const say = (text: string, kind: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kind;
  };

  async function stage(): Promise<void> {
    const secret = key.value;
    // The page keeps no copy: the field is emptied before the answer comes.
    key.value = "";
    if (!secret.trim()) {
      say("请填写搜索服务的访问密钥。", "error");
      return;
    }
    save.disabled = true;
    say("正在保存密钥…");
    try {
      await commands.stage_credential({ secret, input: searchStageInput(current) });
      say("已保存搜索服务的密钥。可以点“检测连接”确认它可用。");
      await refresh();
    } catch (error) {
      say(storingSentence(error), "error");
    } finally {
      save.disabled = false;
    }
  }

  async function run(label: string, work: (c: SearchConfiguration) => Promise<string>): Promise<void> {
    if (!current) return;
    say(label);
    try {
      const done = await work(current);
      await refresh();
      say(done, done.startsWith("连接正常") || !done.startsWith("连接") ? "info" : "error");
    } catch (error) {
      say(errorSentence(error), "error");
      await refresh();
    }
  }

  const input = (c: SearchConfiguration) => ({ commandId: commandId(), searchConfigId: c.searchConfigId, expectedSearchRevision: c.searchRevision });

  function drawConfigured(c: SearchConfiguration, preview: string | undefined): void {
    state.append(h("div", { class: "models-service search-service-row", "data-enabled": String(c.enabled) },
      h("div", { class: "models-service-head" },
        h("strong", {}, "Tavily"),
        h("span", { class: "search-service-preview muted" }, preview ? `密钥 ${preview}` : "密钥未知"),
        h("label", { class: "models-enabled" },
          h("input", { class: "search-service-enabled", type: "checkbox", checked: c.enabled, onchange: (e: Event) => {
            const enabled = (e.target as HTMLInputElement).checked;
            void run("正在切换…", async (x) => {
              await agentRpc("setSearchServiceEnabled", { ...input(x), enabled });
              return enabled ? "已开启联网搜索。" : "已关闭联网搜索，智能体不会再搜索网页。";
            });
          } }), "启用"),
        h("button", { class: "btn btn-ghost search-service-probe", onclick: () => void run("正在检测连接…", async (x) => {
          const { probe } = await agentRpc<{ probe: unknown }>("testSearchServiceConfiguration", input(x));
          return searchProbeSentence(probe);
        }) }, "检测连接"),
        h("button", { class: "btn btn-ghost search-service-delete", onclick: async () => {
          if (!(await confirmDialog("删除搜索服务", "删除后密钥从系统的密钥服务中移除，智能体不能再联网搜索。", "删除", true))) return;
          void run("正在删除…", async (x) => {
            await agentRpc("deleteSearchServiceConfiguration", input(x));
            return "已删除搜索服务的密钥。";
          });
        } }, "删除"))));
  }

  async function refresh(): Promise<void> {
    try {
      const [answer, previews] = await Promise.all([
        agentRpc<{ configured: boolean; configuration: SearchConfiguration | null }>("getSearchServiceConfiguration", {}),
        credentialPreviews().catch(() => ({}) as Record<string, string>),
      ]);
      current = answer.configured ? answer.configuration : null;
      clear(state);
      if (current) drawConfigured(current, previews[SEARCH_PROVIDER]);
      else state.append(h("p", { class: "muted search-service-none" }, "还没有设置搜索服务，智能体暂时不能联网搜索。"));
      save.textContent = current ? "更换密钥" : "保存密钥";
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  void refresh();
  return { refresh };
}
