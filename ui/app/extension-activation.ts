// An application of the extension runtime, enabled the first time the page
// uses it; forgotten when the runtime answers that it is inactive (a runtime
// started again knows nothing of the earlier activation), so the next use
// enables it once more.
import { commands } from "./commands";

export class ExtensionActivation {
  private enabled = false;

  constructor(private readonly extensionId: string) {}

  async ensure(): Promise<void> {
    if (this.enabled) return;
    await commands.vesko_rpc_v1({ method: "action", input: { action: { type: "enable", extensionId: this.extensionId, idempotencyKey: crypto.randomUUID() } } });
    this.enabled = true;
  }

  forget(): void {
    this.enabled = false;
  }
}
