// Which vaults the window knows and which one it shows, with the switch
// button that names it. vault-list.ts changes it; every other area reads
// the shown vault here (state owners: tabs.ts).
import type { VaultEntry } from "./wire/vault";
import { h } from "./dom";

export class VaultSession {
  readonly button: HTMLButtonElement;
  private known: VaultEntry[] = [];
  private shown: VaultEntry | null = null;

  constructor(showVaults: () => void) {
    this.button = h("button", { id: "vault-switch", class: "vault-switch", title: "切换知识库", onclick: showVaults },
      h("span", { class: "vault-name" }, "知识库"), h("span", { class: "chevron", "aria-hidden": "true" }, "▾"));
  }

  get list(): readonly VaultEntry[] {
    return this.known;
  }

  get current(): VaultEntry | null {
    return this.shown;
  }

  listed(vaults: VaultEntry[]): void {
    this.known = vaults;
  }

  // The vault shown from now on (or the shown one under its new name).
  show(vault: VaultEntry): void {
    this.shown = vault;
    (this.button.querySelector(".vault-name") as HTMLElement).textContent = vault.displayName;
  }
}
