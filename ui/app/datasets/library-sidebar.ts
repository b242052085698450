// The library's datasets down the side of the surface: open one, make a
// new one (empty, the sample or the preset workspace), rename it, show its
// file in the file manager, take it off the list (the file stays, and the
// entry can be brought back), or add a dataset file that is not listed.
import { clear, confirmDialog, dialog, h, notify, promptDialog } from "../dom";
import { openMenu } from "../context-menu";
import { command, rpc, type Snapshot } from "./dataset-api";
import type { LibraryRef } from "../wire/datasets";

export interface LibraryHost {
  open(id: string): Promise<void>;
  // Lists the library again and opens the given dataset (or the first).
  reload(openId?: string): Promise<void>;
  // The file dialog for a dataset file of the library folder.
  registerFile(): Promise<void>;
  sentence(error: unknown): string;
}

type Seed = "create" | "create_sample" | "create_presets";

const SEEDS: { method: Seed; label: string; name: string }[] = [
  { method: "create", label: "空白数据集", name: "新数据集" },
  { method: "create_sample", label: "示例数据（三张表）", name: "示例数据集" },
  { method: "create_presets", label: "预设工作区（成员、项目、任务等八张表）", name: "工作区" },
];

export class LibrarySidebar {
  readonly element: HTMLElement;
  private readonly list: HTMLElement;
  private datasets: LibraryRef[] = [];
  private activeId = "";

  constructor(private readonly host: LibraryHost) {
    this.list = h("ul", { id: "dataset-list", class: "ds-lib-list", role: "listbox", "aria-label": "数据集" });
    this.element = h("aside", { id: "dataset-library", class: "ds-side-section" },
      h("div", { class: "ds-side-head" },
        h("strong", {}, "数据集"),
        h("button", { id: "dataset-new", class: "btn btn-ghost ds-side-btn", title: "新建数据集", onclick: () => void this.askNew() }, "新建"),
        h("button", { id: "dataset-register", class: "btn btn-ghost ds-side-btn", title: "把数据集文件夹里不在列表中的数据集文件加回列表", onclick: () => void this.host.registerFile() }, "添加已有文件…")),
      this.list);
  }

  // The listed dataset's name, when it is listed.
  nameOf(id: string): string | undefined {
    return this.datasets.find((d) => d.id === id)?.name;
  }

  render(datasets: LibraryRef[], activeId: string): void {
    this.datasets = datasets;
    this.activeId = activeId;
    clear(this.list);
    for (const ref of datasets) {
      const active = ref.id === activeId;
      const more = h("button", { class: "icon-btn ds-lib-more", title: "更多操作", "aria-label": `“${ref.name}”的更多操作` }, "⋯");
      more.addEventListener("click", (e) => {
        e.stopPropagation();
        const box = more.getBoundingClientRect();
        this.menu(ref, box.left, box.bottom);
      });
      const item = h("li", { class: `ds-lib-item${active ? " active" : ""}`, role: "option", "aria-selected": String(active), "data-dataset-id": ref.id, title: ref.name },
        h("span", { class: "ds-lib-name" }, ref.name), more);
      item.addEventListener("click", () => void this.host.open(ref.id));
      item.addEventListener("contextmenu", (e) => {
        e.preventDefault();
        this.menu(ref, (e as MouseEvent).clientX, (e as MouseEvent).clientY);
      });
      this.list.append(item);
    }
  }

  // What a library without datasets offers first.
  firstUse(): HTMLElement {
    const offer = (id: string, title: string, text: string, run: () => Promise<unknown>) =>
      h("button", { id, class: "ds-first-offer", onclick: () => void run() }, h("strong", {}, title), h("span", { class: "muted" }, text));
    return h("div", { id: "dataset-first-use", class: "ds-first-use" },
      h("h2", {}, "开始使用数据集"),
      h("p", { class: "muted" }, "数据集把几张相关的表放在一个文件里。可以从空白开始，也可以先看看示例或预设的工作区。"),
      h("div", { class: "ds-first-offers" },
        offer("dataset-first-sample", "示例数据集", "三张小表，带有示例记录，适合先试一试。", () => this.make("create_sample", "示例数据集")),
        offer("dataset-first-presets", "预设工作区", "成员、部门、项目、任务等八张关联好的表。", () => this.ensurePresets()),
        offer("dataset-first-empty", "空白数据集", "只有一张空表，字段由你添加。", () => this.make("create", "新数据集"))));
  }

  private menu(ref: LibraryRef, x: number, y: number): void {
    openMenu([
      ["rename", "重命名…", () => void this.rename(ref)],
      ["reveal", "在文件管理器中显示", () => void this.reveal(ref)],
      ["remove", "从列表中移除…", () => void this.remove(ref), true],
    ], x, y);
  }

  private async askNew(): Promise<void> {
    const kind = h("select", { id: "dataset-new-kind", class: "ds-select", "aria-label": "内容" },
      ...SEEDS.map((s) => h("option", { value: s.method }, s.label))) as HTMLSelectElement;
    const name = h("input", { id: "dataset-new-name", class: "text-input", value: SEEDS[0]!.name, "aria-label": "名称" }) as HTMLInputElement;
    kind.addEventListener("change", () => {
      if (SEEDS.some((s) => s.name === name.value)) name.value = SEEDS.find((s) => s.method === kind.value)!.name;
    });
    const problem = h("p", { class: "field-error", role: "alert", hidden: true });
    const d = dialog<string>("新建数据集", h("div", {},
      h("label", { class: "field" }, h("span", {}, "名称"), name),
      h("label", { class: "field" }, h("span", {}, "内容"), kind), problem),
      [{ label: "取消", value: "cancel" }, { label: "创建", value: "create", kind: "primary" }],
      {
        id: "dataset-new-dialog",
        accept: async () => {
          const failure = await this.make(kind.value as Seed, name.value, false);
          if (failure === null) return true;
          problem.textContent = failure;
          problem.hidden = false;
          return false;
        },
      });
    await d.done;
  }

  // Makes a dataset and opens it; the failure's sentence (shown here unless the caller shows it).
  private async make(method: Seed, name: string, show = true): Promise<string | null> {
    try {
      const ref = await rpc<LibraryRef>({ method, name: name.trim() });
      // An empty dataset starts with one table to type into.
      if (method === "create") {
        const made = await rpc<Snapshot>({ method: "snapshot", id: ref.id });
        await command(ref.id, { type: "object.add", groupId: made.groups[0]?.id ?? "ungrouped", name: "表格", titleFieldLabel: "名称" });
      }
      await this.host.reload(ref.id);
      return null;
    } catch (error) {
      const sentence = this.host.sentence(error);
      if (show) notify(sentence, "error", "没有创建数据集");
      return sentence;
    }
  }

  private async ensurePresets(): Promise<void> {
    try {
      const ref = await rpc<LibraryRef>({ method: "ensure_default_presets" });
      await this.host.reload(ref.id);
    } catch (error) {
      notify(this.host.sentence(error), "error", "没有创建预设工作区");
    }
  }

  private async rename(ref: LibraryRef): Promise<void> {
    await promptDialog("重命名数据集", "名称", ref.name, "重命名", {
      act: async (name) => {
        try {
          await rpc({ method: "rename", id: ref.id, name });
          await this.host.reload(this.activeId || ref.id);
          return null;
        } catch (error) {
          return this.host.sentence(error);
        }
      },
    });
  }

  private async reveal(ref: LibraryRef): Promise<void> {
    try {
      await rpc({ method: "reveal", id: ref.id });
    } catch (error) {
      notify(this.host.sentence(error), "error", "无法显示文件");
    }
  }

  private async remove(ref: LibraryRef): Promise<void> {
    const ok = await confirmDialog("从列表中移除数据集",
      `“${ref.name}”将从数据集列表中移除。它的文件仍留在数据集文件夹里，之后可以撤销，或用“添加已有文件…”把它加回。`, "移除", true);
    if (!ok) return;
    try {
      await rpc({ method: "remove", id: ref.id });
      const next = this.datasets.find((d) => d.id !== ref.id && d.id === this.activeId)?.id;
      await this.host.reload(next);
      notify(`已从列表中移除“${ref.name}”。`, "info", undefined, { label: "撤销", run: () => void this.bringBack(ref) });
    } catch (error) {
      notify(this.host.sentence(error), "error", "没有移除数据集");
    }
  }

  // The file was kept, so the same id comes back under its name.
  private async bringBack(ref: LibraryRef): Promise<void> {
    try {
      const back = await rpc<LibraryRef>({ method: "register", id: ref.id, name: ref.name });
      await this.host.reload(back.id);
    } catch (error) {
      notify(this.host.sentence(error), "error", "没有加回数据集");
    }
  }
}
