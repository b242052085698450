// The reader's file menu in the reader bar and the default-application
// prompt, mounted into elements the reader gives.
import { CommandError } from "../app/bridge";
import { commands } from "../app/commands";
import { clear, h, notify } from "../app/dom";
import { actionItems, answerPrompt, fileCapabilities, messageFor, runFileAction } from "./file-actions-model";
import type { ReaderFileMetadata, ReaderFileRef } from "../app/wire/reader";

function codeOf(error: unknown): string {
  return error instanceof CommandError ? error.failure.message : String(error);
}

// Mounts (or replaces) the file menu in `bar`; onRenamed receives the new
// metadata after a rename.
export async function mountFileActions(
  bar: HTMLElement,
  file: ReaderFileRef,
  onRenamed: (metadata: ReaderFileMetadata) => void,
): Promise<void> {
  let menu = bar.querySelector<HTMLElement>(".reader-file-actions");
  if (!menu) {
    menu = h("span", { class: "reader-file-actions" });
    bar.append(menu);
  }
  clear(menu);
  const relative = await fileCapabilities(file)
    .then((c) => c.relativePathAvailable)
    .catch(() => false);
  const host = menu;
  for (const item of actionItems(relative)) {
    host.append(
      h(
        "button",
        {
          class: "btn btn-ghost",
          "data-action": item.action,
          disabled: !item.enabled,
          onclick: () => void act(host, file, item.action, onRenamed),
        },
        item.label,
      ),
    );
  }
}

async function act(
  menu: HTMLElement,
  file: ReaderFileRef,
  action: ReturnType<typeof actionItems>[number]["action"],
  onRenamed: (metadata: ReaderFileMetadata) => void,
): Promise<void> {
  if (action === "rename") return askForName(menu, file, onRenamed);
  try {
    await runFileAction(file, action);
    if (action.startsWith("copy")) notify("已复制到剪贴板");
  } catch (error) {
    notify(messageFor(codeOf(error)), "error", "文件操作失败");
  }
}

function askForName(menu: HTMLElement, file: ReaderFileRef, onRenamed: (m: ReaderFileMetadata) => void): void {
  if (menu.querySelector(".reader-rename")) return;
  const input = h("input", { class: "reader-rename-input", "aria-label": "新名称（不含扩展名）" });
  const form = h(
    "form",
    { class: "reader-rename" },
    input,
    h("button", { class: "btn", type: "submit" }, "确定"),
    h("button", { class: "btn btn-ghost", type: "button", onclick: () => form.remove() }, "取消"),
  );
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void runFileAction(file, "rename", input.value)
      .then((metadata) => {
        form.remove();
        onRenamed(metadata);
      })
      .catch((error) => notify(messageFor(codeOf(error)), "error", "无法重命名"));
  });
  menu.append(form);
  input.focus();
}

// Offers to make the program the default for the type of the file that an
// outside open brought in; nothing when the core has no offer.
export async function offerDefaultHandler(host: HTMLElement, intentId: string): Promise<void> {
  const offer = await commands.reader_default_handler_prepare({ intentId }).catch(() => null);
  if (!offer) return;
  host.querySelector(".reader-default-prompt")?.remove();
  const answer = (choice: Parameters<typeof answerPrompt>[1]) => () => {
    banner.remove();
    void answerPrompt(offer, choice).catch((error) => notify(messageFor(codeOf(error)), "error", "默认应用"));
  };
  const banner = h(
    "div",
    { class: "reader-default-prompt", role: "dialog", "data-type-key": offer.typeKey },
    h("span", {}, `将 Ostrel 设为 ${offer.typeKey.toUpperCase()} 文件的默认应用？`),
    h("button", { class: "btn", "data-answer": "set", onclick: answer("set") }, "设为默认"),
    h("button", { class: "btn btn-ghost", "data-answer": "remind-later", onclick: answer("remind-later") }, "稍后提醒"),
    h("button", { class: "btn btn-ghost", "data-answer": "never", onclick: answer("never") }, "不再询问"),
    h("button", { class: "btn btn-ghost", "data-answer": "dismiss", onclick: answer("dismiss") }, "关闭"),
  );
  host.append(banner);
  // Recorded as shown only once it is on the page.
  const shown = await commands.reader_default_handler_acknowledge({ promptId: offer.promptId }).catch(() => false);
  if (!shown) banner.remove();
}
