// Settings › 模型 › 运行方式: which runtime the agent's runs go to when a
// run names none. The agent host lists the runtimes it has; "自动" leaves
// the choice to it.
import { clear, h } from "../dom";
import { errorSentence } from "../errors";
import { agentRpc, commandId } from "./agent-api";
import { runtimeLabel } from "./run-drafts";

interface RuntimePreference {
  preferredRuntimeProviderId: string | null;
  revision: string;
  runtimeProviders?: string[];
}

export function mountRuntimePreference(container: HTMLElement): { refresh: () => Promise<void> } {
  const choice = h("select", { class: "runtime-choice", "aria-label": "运行方式" }) as HTMLSelectElement;
  const status = h("p", { class: "muted runtime-status", role: "status" });
  container.append(h("section", { class: "settings-section runtime-view" },
    h("h3", {}, "运行方式"),
    h("label", { class: "runtime-field" }, "智能体的任务交给", choice),
    h("p", { class: "muted" }, "没有特别指定时，对话和任务都在这里选择的运行方式中运行。"),
    status));
  let current: RuntimePreference | null = null;

  async function refresh(): Promise<void> {
    try {
      current = await agentRpc<RuntimePreference>("getRuntimePreference", {});
      clear(choice);
      choice.append(h("option", { value: "" }, "自动"));
      for (const id of current.runtimeProviders ?? []) choice.append(h("option", { value: id }, runtimeLabel(id)));
      choice.value = current.preferredRuntimeProviderId ?? "";
    } catch (error) {
      status.textContent = errorSentence(error);
    }
  }

  choice.addEventListener("change", () => void (async () => {
    if (!current) return;
    choice.disabled = true;
    try {
      current = await agentRpc<RuntimePreference>("setRuntimePreference", {
        commandId: commandId(), expectedRevision: current.revision, preferredRuntimeProviderId: choice.value || null,
      });
      status.textContent = `已保存：${choice.value ? runtimeLabel(choice.value) : "自动"}。`;
    } catch (error) {
      status.textContent = errorSentence(error);
      await refresh();
    } finally {
      choice.disabled = false;
    }
  })());

  void refresh();
  return { refresh };
}
