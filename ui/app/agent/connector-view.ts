// Settings › 发布: the publishing connector the agent's site tools use. It
// shows whether the connector is connected and which site project it is
// bound to; it connects it with a key (which goes once to the desktop, into
// the system's secret service), lists the key's projects a page at a time
// and binds one, and removes the connector with its key and project.
import { commands } from "../commands";
import { clear, h } from "../dom";
import { errorSentence, storingSentence } from "../errors";
import { agentRpc } from "./agent-api";

export const PAGES_CONNECTOR = "ostrel.edgeone.connector.pages";

export interface ConnectorState {
  connectorId: string;
  revision: string;
  connected: boolean;
  settings: { region: string } | null;
  target: { projectId: string; projectName: string; projectArea: string; environment: string; contentScope: string } | null;
}

export interface ListedProject {
  projectId: string;
  name: string;
}

const REGIONS: [string, string][] = [["global", "全球"], ["china", "中国大陆"]];
const ENVIRONMENTS: [string, string][] = [["Production", "正式环境"], ["Preview", "预览环境"]];
const SCOPES: [string, string][] = [["dedicated-docs", "只放文档（智能体可以发布）"], ["shared-site", "与网站共用（智能体只能查看）"]];

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

// The projects a listing names, whatever case the service writes its keys in.
export function listedProjects(result: unknown): ListedProject[] {
  const value = (result ?? {}) as Record<string, unknown>;
  const list = [value.projects, value.Projects, value.items, result].find(Array.isArray) as unknown[] | undefined;
  const out: ListedProject[] = [];
  for (const item of list ?? []) {
    const p = (item ?? {}) as Record<string, unknown>;
    const projectId = text(p.projectId) ?? text(p.ProjectId) ?? text(p.id);
    if (projectId) out.push({ projectId, name: text(p.projectName) ?? text(p.Name) ?? text(p.name) ?? projectId });
  }
  return out;
}

// The last page a listing may ask for.
export const LAST_PAGE = 100;

// Whether more projects follow a page that listed `onPage` of them, `shown`
// in all so far: the service's own word when it gives one (a flag, or a
// total), else whether this page still had projects.
export function morePages(result: unknown, page: number, shown: number, onPage: number): boolean {
  if (page >= LAST_PAGE || onPage === 0) return false;
  const value = (result && typeof result === "object" ? result : {}) as Record<string, unknown>;
  const flag = [value.hasMore, value.HasMore].find((v) => typeof v === "boolean");
  if (flag !== undefined) return flag as boolean;
  const total = [value.total, value.Total, value.totalCount, value.TotalCount].find((v) => typeof v === "number");
  if (total !== undefined) return shown < (total as number);
  return true;
}

// A key's projects, read one page at a time on demand.
export class ProjectPages {
  readonly projects: ListedProject[] = [];
  more = true;
  private next = 0;

  constructor(private readonly read: (page: number) => Promise<unknown>) {}

  // The next page's projects not listed before.
  async load(): Promise<ListedProject[]> {
    if (!this.more) return [];
    const page = this.next;
    const result = await this.read(page);
    const listed = listedProjects(result);
    const added = listed.filter((p) => !this.projects.some((q) => q.projectId === p.projectId));
    this.projects.push(...added);
    this.next = page + 1;
    this.more = morePages(result, page, this.projects.length, listed.length);
    return added;
  }
}

export function stateSentence(state: ConnectorState): string {
  if (!state.connected) return "还没有连接。连接后，智能体可以把生成的页面发布到你绑定的站点项目。";
  const region = REGIONS.find(([id]) => id === state.settings?.region)?.[1] ?? state.settings?.region ?? "";
  if (!state.target) return `已连接（${region}），还没有绑定站点项目。`;
  const env = ENVIRONMENTS.find(([id]) => id === state.target?.environment)?.[1] ?? state.target.environment;
  const scope = state.target.contentScope === "dedicated-docs" ? "智能体可以发布页面" : "智能体只能查看状态";
  return `已连接（${region}），绑定项目“${state.target.projectName}”（${env}，${scope}）。`;
}

const choice = (cls: string, label: string, options: [string, string][]) =>
  h("select", { class: cls, "aria-label": label }, ...options.map(([value, name]) => h("option", { value }, name))) as HTMLSelectElement;

export function mountConnector(container: HTMLElement): { refresh: () => Promise<void> } {
  const state = h("p", { class: "connector-state" });
  const status = h("p", { class: "connector-status", role: "status" });
  const region = choice("connector-region", "地区", REGIONS);
  const key = h("input", { class: "connector-key", type: "password", autocomplete: "off", spellcheck: "false", placeholder: "API 密钥", "aria-label": "API 密钥" }) as HTMLInputElement;
  const connect = h("button", { class: "btn btn-primary connector-connect", onclick: () => void connectWithKey() }, "连接");
  // The grid sits inside, so `hidden` on the form still hides it.
  const connectForm = h("div", { class: "connector-connect-form" },
    h("div", { class: "models-form" }, h("label", {}, "地区", region), h("label", {}, "密钥", key), connect));
  const environment = choice("connector-environment", "环境", ENVIRONMENTS);
  const scope = choice("connector-scope", "用途", SCOPES);
  const projects = h("ul", { class: "connector-projects", "aria-label": "站点项目" });
  const more = h("button", { class: "btn btn-ghost connector-more", onclick: () => void showPage() }, "更多项目") as HTMLButtonElement;
  more.hidden = true;
  const connectedForm = h("div", { class: "connector-connected" },
    h("div", { class: "connector-actions" },
      h("button", { class: "btn btn-ghost connector-test", onclick: () => void run("正在检测连接…", async () => {
        await agentRpc("testConnectorConfiguration", { connectorId: PAGES_CONNECTOR });
        return "连接正常。";
      }) }, "检测连接"),
      h("button", { class: "btn btn-ghost connector-list", onclick: () => void listProjects() }, "列出项目"),
      h("button", { class: "btn btn-ghost connector-remove", onclick: () => void run("正在移除…", async () => {
        await agentRpc("deleteConnectorConfiguration", { connectorId: PAGES_CONNECTOR, revision: current?.revision ?? "0" });
        return "已移除连接和它绑定的项目。";
      }) }, "移除连接")),
    h("div", { class: "models-form connector-bind-form" }, h("label", {}, "环境", environment), h("label", {}, "用途", scope)),
    projects, more);
  container.append(h("section", { class: "settings-section connector-view" },
    h("h3", {}, "发布连接器"), state, connectForm, connectedForm,
    h("p", { class: "muted" }, "密钥保存在系统的密钥服务中，不会写入普通文件，也不会交给智能体。"), status));

  let current: ConnectorState | null = null;
  const say = (line: string, kind: "info" | "error" = "info") => {
    status.textContent = line;
    status.dataset.kind = kind;
  };

  async function refresh(): Promise<void> {
    try {
      current = await agentRpc<ConnectorState>("getConnectorConfiguration", { connectorId: PAGES_CONNECTOR });
      state.textContent = stateSentence(current);
      connectForm.hidden = current.connected;
      connectedForm.hidden = !current.connected;
    } catch (error) {
      state.textContent = errorSentence(error);
    }
  }

  async function run(label: string, work: () => Promise<string>): Promise<void> {
    say(label);
    try {
      say(await work());
    } catch (error) {
      say(errorSentence(error), "error");
    }
    await refresh();
  }

  async function connectWithKey(): Promise<void> {
    const secret = key.value;
    // The page keeps no copy of the key.
    key.value = "";
    if (!secret.trim()) {
      say("请填写 API 密钥。", "error");
      return;
    }
    connect.disabled = true;
    say("正在保存密钥…");
    try {
      await commands.stage_credential({ secret, input: { kind: "connector", target: {
        connectorId: PAGES_CONNECTOR, expectedRevision: current?.revision ?? "0", settings: { region: region.value } } } });
      say("已连接。可以列出项目并绑定一个。");
    } catch (error) {
      say(storingSentence(error), "error");
    } finally {
      connect.disabled = false;
    }
    await refresh();
  }

  let listing: ProjectPages | null = null;

  async function listProjects(): Promise<void> {
    clear(projects);
    listing = new ProjectPages((page) => agentRpc<unknown>("listConnectorProjects", { connectorId: PAGES_CONNECTOR, revision: current?.revision ?? "0", page }));
    await showPage();
  }

  // The next page of the listing, below the pages already shown.
  async function showPage(): Promise<void> {
    const pages = listing;
    if (!pages) return;
    more.hidden = true;
    say("正在读取项目…");
    try {
      const found = await pages.load();
      if (pages !== listing) return;
      if (pages.projects.length === 0) projects.append(h("li", { class: "muted" }, "这个密钥下还没有项目。"));
      for (const project of found) {
        const bound = current?.target?.projectId === project.projectId;
        projects.append(h("li", { class: "connector-project", "data-project": project.projectId },
          h("span", { class: "ext-title" }, project.name),
          bound ? h("span", { class: "ext-state muted" }, "已绑定")
            : h("button", { class: "btn btn-ghost connector-bind", onclick: () => void run(`正在绑定“${project.name}”…`, async () => {
              await agentRpc("bindConnectorProject", { connectorId: PAGES_CONNECTOR, revision: current?.revision ?? "0", projectId: project.projectId, environment: environment.value, contentScope: scope.value });
              clear(projects);
              listing = null;
              more.hidden = true;
              return `已绑定“${project.name}”。`;
            }) }, "绑定")));
      }
      more.hidden = !pages.more;
      say(pages.more ? `已列出 ${pages.projects.length} 个项目，还有更多。` : `找到 ${pages.projects.length} 个项目。`);
    } catch (error) {
      // The page that failed can be asked for again.
      more.hidden = !pages.more || pages.projects.length === 0;
      say(errorSentence(error), "error");
    }
  }

  connectForm.hidden = true;
  connectedForm.hidden = true;
  void refresh();
  return { refresh };
}
