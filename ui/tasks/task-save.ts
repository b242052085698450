// The "save result" button of a reviewed document task: saves the result
// as a copy beside its source and shows where it went. One operation id per
// attempt of the user, so a retry after a lost answer is the same save.
import { commands } from "../app/commands";
import { failureText, needsStatus, savedText, statusText } from "./task-save-model";

export interface SaveTarget {
  sessionId: string;
  jobId: string;
  reviewRevision: number;
}

export function mountTaskSave(container: HTMLElement, target: SaveTarget): () => void {
  const root = document.createElement("div");
  root.className = "task-save";
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = "保存结果";
  const where = document.createElement("span");
  where.className = "task-save-where";
  root.append(button, where);
  container.append(root);
  let operationId: string | null = null;

  button.addEventListener("click", async () => {
    button.disabled = true;
    operationId ??= crypto.randomUUID();
    try {
      const receipt = await commands.tabra_save({ ...target, operationId });
      where.textContent = savedText(receipt);
    } catch (error) {
      const code = (error as Error).message;
      where.textContent = failureText(code);
      if (needsStatus(code)) {
        try {
          const reply = await commands.tabra_save_status({
            jobId: target.jobId,
            reviewRevision: target.reviewRevision,
            operationId,
          });
          where.textContent = statusText(reply);
        } catch {
          // the first answer stays shown
        }
      } else {
        operationId = null;
      }
    }
    button.disabled = false;
  });
  return () => root.remove();
}
