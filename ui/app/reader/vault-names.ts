// The names of vault documents the reader showed, kept by the page: the
// store keeps a vault document's visit under its stable id alone, and the
// recent list needs a title and a way back to the vault.
import type { VaultDocumentName } from "./reading-list-model";

const KEY = "ostrel.reader.vault-names";
// Old names make way for new ones beyond this many.
const LIMIT = 500;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function vaultNames(): Record<string, VaultDocumentName> {
  try {
    const value = JSON.parse(storage()?.getItem(KEY) ?? "{}") as unknown;
    return value && typeof value === "object" ? (value as Record<string, VaultDocumentName>) : {};
  } catch {
    return {};
  }
}

export function rememberVaultName(stableId: string, name: VaultDocumentName): void {
  const names = vaultNames();
  delete names[stableId];
  names[stableId] = name;
  const keys = Object.keys(names);
  for (const old of keys.slice(0, Math.max(0, keys.length - LIMIT))) delete names[old];
  try {
    storage()?.setItem(KEY, JSON.stringify(names));
  } catch {
    // a convenience only: the visit itself is in the reader store
  }
}
