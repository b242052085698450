// Settings › 模型: the model services with their key previews, adding one
// (the key goes once to the desktop, which keeps it in the system's secret
// service; the page forgets it at once and shows only the preview again),
// checking the connection, listing the service's models, and the models the
// agent may use with the default among them.
import { clear, h } from "../dom";
import { errorSentence, storingSentence } from "../errors";
import {
  agentRpc, commandId, credentialPreviews, DEFAULT_PROFILE_KEY, MODEL_SERVICES, serviceLabel, stageServiceKey,
  type ModelProfile, type ServiceConfiguration,
} from "./agent-api";
import { modelsChanged } from "./model-config";
import { mountRuntimePreference } from "./runtime-view";

export function probePassed(probe: unknown): boolean {
  return (probe as { status?: string } | null)?.status === "passed";
}

export function probeSentence(probe: unknown): string {
  const p = (probe ?? {}) as { status?: string; reason?: string | null };
  if (p.status === "passed") return "连接正常，可以使用这个模型服务。";
  switch (p.reason) {
    case "authentication_failed":
      return "连接失败：密钥无效或已过期。请在服务商处确认密钥，然后删除这个服务并重新添加。";
    case "endpoint_rejected":
      return "连接失败：服务拒绝了请求。请确认账户状态和额度，稍后再试。";
    case "response_invalid":
      return "连接失败：服务的回答无法识别。请稍后再试；若仍出现，请联系服务商。";
    case "transport_unavailable":
      return "无法连接服务。请检查网络或代理设置后再试。";
    default:
      return "连接检测没有通过。请检查网络和密钥后再试。";
  }
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function mountModels(container: HTMLElement): { refresh: () => Promise<void> } {
  const services = h("ul", { class: "models-services", "aria-label": "模型服务" });
  const profiles = h("ul", { class: "models-profiles", "aria-label": "可用的模型" });
  const status = h("p", { class: "models-status", role: "status" });
  const kind = h("select", { class: "models-kind", "aria-label": "服务类型" }, ...MODEL_SERVICES.map((s) => h("option", { value: s.id }, s.label))) as HTMLSelectElement;
  const address = h("input", { class: "models-address", readonly: true, "aria-label": "地址" }) as HTMLInputElement;
  const key = h("input", { class: "models-key", type: "password", autocomplete: "off", spellcheck: "false", placeholder: "访问密钥", "aria-label": "访问密钥" }) as HTMLInputElement;
  const modelId = h("input", { class: "models-model", spellcheck: "false", "aria-label": "模型名称" }) as HTMLInputElement;
  const save = h("button", { class: "btn btn-primary models-save", onclick: () => void add() }, "保存");
  const syncKind = () => {
    const s = MODEL_SERVICES.find((x) => x.id === kind.value)!;
    address.value = s.address;
    modelId.value = s.model;
  };
  kind.addEventListener("change", syncKind);
  syncKind();

  container.append(h("section", { class: "settings-section models-view" },
    h("h3", {}, "模型服务"), services,
    h("h3", {}, "添加模型服务"),
    h("div", { class: "models-form" },
      h("label", {}, "服务类型", kind), h("label", {}, "地址", address), h("label", {}, "密钥", key), h("label", {}, "模型", modelId), save),
    h("p", { class: "muted" }, "密钥保存在系统的密钥服务中，不会写入普通文件；保存后这里只显示它的前后几位。"),
    h("h3", {}, "可用的模型"), profiles, status));

  const say = (text: string, kindOf: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kindOf;
  };

  async function add(): Promise<void> {
    const secret = key.value;
    // The page keeps no copy: the field is emptied before the answer comes.
    key.value = "";
    if (!secret.trim()) {
      say("请填写访问密钥。", "error");
      return;
    }
    if (!modelId.value.trim()) {
      say("请填写要使用的模型名称。", "error");
      return;
    }
    save.disabled = true;
    say("正在保存密钥…");
    try {
      const staged = await stageServiceKey(kind.value, secret);
      const configuration = (staged.configuration ?? staged) as Partial<ServiceConfiguration>;
      const serviceConfigId = String(configuration.serviceConfigId ?? staged.serviceConfigId ?? "");
      const profile = await agentRpc<ModelProfile>("saveModelProfile", {
        kind: "service", commandId: commandId(), serviceConfigId, expectedServiceRevision: String(configuration.serviceRevision ?? "1"),
        modelId: modelId.value.trim(), mode: "production",
      });
      if (!storage()?.getItem(DEFAULT_PROFILE_KEY)) storage()?.setItem(DEFAULT_PROFILE_KEY, profile.profileId);
      say(`已添加 ${serviceLabel(kind.value)}。可以点“检测连接”确认它可用。`);
      await refresh();
      modelsChanged();
    } catch (error) {
      say(storingSentence(error), "error");
    } finally {
      save.disabled = false;
    }
  }

  const foundModels = new Map<string, { modelId: string; displayName?: string }[]>();

  async function run(label: string, work: () => Promise<string | void>): Promise<void> {
    say(label);
    try {
      const done = await work();
      if (done) say(done);
      await refresh();
      modelsChanged();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  function serviceRow(c: ServiceConfiguration, preview: string | undefined): HTMLElement {
    const found = h("ul", { class: "models-found" });
    const useModel = async (id: string) => {
      const profile = await agentRpc<ModelProfile>("saveModelProfile", { kind: "service", commandId: commandId(), serviceConfigId: c.serviceConfigId, expectedServiceRevision: c.serviceRevision, modelId: id, mode: "production" });
      storage()?.setItem(DEFAULT_PROFILE_KEY, profile.profileId);
      return `已把 ${id} 设为默认模型。`;
    };
    const listModels = async () => {
      const { discovery } = await agentRpc<{ discovery: { models?: { modelId: string; displayName?: string }[] } }>("discoverModelServiceModels", { serviceConfigId: c.serviceConfigId, expectedServiceRevision: c.serviceRevision });
      const models = discovery?.models ?? [];
      // Kept apart from the row, which the refresh after this draws anew.
      foundModels.set(c.serviceConfigId, models.slice(0, 50));
      return models.length ? `找到 ${models.length} 个模型。` : "这个服务没有列出模型。可以直接在上方填写模型名称。";
    };
    for (const m of foundModels.get(c.serviceConfigId) ?? []) found.append(h("li", { class: "models-found-item", "data-model": m.modelId }, m.displayName ?? m.modelId, h("button", { class: "btn btn-ghost", onclick: () => void run("正在保存…", () => useModel(m.modelId)) }, "使用")));
    return h("li", { class: "models-service", "data-service": c.modelServiceId, "data-config": c.serviceConfigId },
      h("div", { class: "models-service-head" },
        h("strong", {}, serviceLabel(c.modelServiceId)),
        h("span", { class: "models-preview muted" }, preview ? `密钥 ${preview}` : "密钥未知"),
        h("label", { class: "models-enabled" },
          h("input", { type: "checkbox", checked: c.enabled, onchange: (e: Event) => void run("正在切换…", async () => {
            await agentRpc("setModelServiceEnabled", { commandId: commandId(), serviceConfigId: c.serviceConfigId, expectedServiceRevision: c.serviceRevision, enabled: (e.target as HTMLInputElement).checked });
          }) }), "启用"),
        h("button", { class: "btn btn-ghost models-probe", onclick: () => void run("正在检测连接…", async () => {
          const { probe } = await agentRpc<{ probe: unknown }>("testModelServiceConfiguration", { commandId: commandId(), serviceConfigId: c.serviceConfigId, expectedServiceRevision: c.serviceRevision });
          if (!probePassed(probe)) {
            say(probeSentence(probe), "error");
            return;
          }
          // A service that answered is asked at once which models it offers.
          try {
            return `${probeSentence(probe)}${await listModels()}`;
          } catch (error) {
            return `${probeSentence(probe)}${errorSentence(error)}`;
          }
        }) }, "检测连接"),
        h("button", { class: "btn btn-ghost models-discover", onclick: () => void run("正在读取模型列表…", listModels) }, "列出模型"),
        h("button", { class: "btn btn-ghost models-delete", onclick: () => void run("正在删除…", async () => {
          await agentRpc("deleteModelServiceConfiguration", { commandId: commandId(), serviceConfigId: c.serviceConfigId, expectedServiceRevision: c.serviceRevision });
          return `已删除 ${serviceLabel(c.modelServiceId)}。`;
        }) }, "删除")),
      found);
  }

  async function refresh(): Promise<void> {
    try {
      const [{ configurations }, previews, { profiles: list }] = await Promise.all([
        agentRpc<{ configurations: ServiceConfiguration[] }>("listModelServiceConfigurations", {}),
        credentialPreviews().catch(() => ({}) as Record<string, string>),
        agentRpc<{ profiles: ModelProfile[] }>("listModelProfiles", {}),
      ]);
      clear(services);
      if (configurations.length === 0) services.append(h("li", { class: "muted" }, "还没有模型服务。在下方添加一个。"));
      for (const c of configurations) services.append(serviceRow(c, previews[c.modelServiceId]));
      clear(profiles);
      const byId = new Map(configurations.map((c) => [c.serviceConfigId, c]));
      let preferred = storage()?.getItem(DEFAULT_PROFILE_KEY);
      const active = list.filter((p) => p.lifecycle !== "tombstoned" && byId.has(p.serviceConfigId));
      // A default whose model is gone (its service deleted) gives way to the first one left.
      if (active.length > 0 && !active.some((p) => p.profileId === preferred)) {
        preferred = active[0]!.profileId;
        storage()?.setItem(DEFAULT_PROFILE_KEY, preferred);
      }
      if (active.length === 0) profiles.append(h("li", { class: "muted" }, "还没有可用的模型。"));
      for (const p of active) {
        const isDefault = p.profileId === preferred;
        profiles.append(h("li", { class: `models-profile${isDefault ? " default" : ""}`, "data-profile": p.profileId },
          h("span", {}, `${serviceLabel(byId.get(p.serviceConfigId)!.modelServiceId)} · ${p.modelId}`),
          isDefault ? h("span", { class: "models-default muted" }, "默认") : h("button", { class: "btn btn-ghost", onclick: () => { storage()?.setItem(DEFAULT_PROFILE_KEY, p.profileId); void refresh().then(modelsChanged); } }, "设为默认"),
          h("button", { class: "btn btn-ghost", onclick: () => void run("正在保存…", async () => {
            await agentRpc("setModelProfileLifecycle", { commandId: commandId(), profileId: p.profileId, expectedRevision: p.revision, lifecycle: p.lifecycle === "active" ? "disabled" : "active" });
          }) }, p.lifecycle === "active" ? "停用" : "启用")));
      }
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  mountRuntimePreference(container);
  void refresh();
  return { refresh };
}
