// Every operation of the account commands and every method of the
// runtime's general command is sent by a screen: named in the sources of
// the page (tests left out), or listed below with why nothing sends it.
import { describe, expect, it } from "vitest";

const NATIVE_AUTH = ["login", "register", "code", "self", "password", "nickname", "emailCode", "emailVerify", "resetVerify",
  "emailComplete", "emailReconcile", "resetComplete", "resetReconcile", "operationStatus", "savedPassword",
  "forgetSavedPassword", "avatar", "uploadAvatar", "adminAvatar"];
const ACCOUNT_API = ["me", "getUser", "getGroup", "listUsers", "listGroups", "createGroup", "updateGroup", "setUserStatus", "setMembership"];
const RUNTIME = ["snapshot", "action", "note.open", "note.update", "note.close", "capture.list", "capture.read",
  "capture.preview", "capture.commit", "capture.cleanup", "surface.observe"];
const STAGING_KINDS = ["connector", "service", "search-service", "legacy-profile"];

// Named with the reason nothing on the page sends it.
const UNSENT: Record<string, string> = {
  // A key for a model profile of the agent host's older form: this build's
  // agent host keeps no such profiles, and nothing finds one to carry over.
  "legacy-profile": "no profile of the older form exists to stage a key for",
  // A CSV file is read by the page and imported through "tables_import",
  // like an XLSX workbook; the engine's own CSV operation is left to callers
  // that hold the rows already parsed into its columns.
  "csv.import.commit": "the CSV import goes through tables_import",
};

const DATASET_METHODS = ["list", "create", "create_sample", "create_presets", "ensure_default_presets", "rename", "remove",
  "register", "snapshot", "command", "reveal", "attachment_read", "tables_import", "source_lookup", "external_import", "external_cancel"];
const DATASET_ACTIONS = ["group.add", "group.rename", "group.move", "group.remove", "object.add", "object.rename", "object.move",
  "object.hide", "object.reorder", "object.remove", "field.add", "field.update", "field.rename", "field.hide", "field.remove",
  "record.add", "record.update", "record.batch", "record.remove", "view.patch", "relation.link", "relation.unlink", "csv.import.commit"];

// The page's sources as the bundler reads them.
const files = (import.meta as unknown as { glob: (p: string[], o: object) => Record<string, string> }).glob(
  ["./**/*.ts", "!./**/*.test.ts"], { query: "?raw", import: "default", eager: true });
const text = Object.values(files).join("\n");

describe("what the screens send", () => {
  it("reads the page's sources", () => expect(Object.keys(files).length).toBeGreaterThan(100));

  it.each([
    ["account_native_auth", NATIVE_AUTH],
    ["account_api", ACCOUNT_API],
    ["vesko_rpc_v1", RUNTIME],
    ["stage_credential", STAGING_KINDS],
  ] as const)("%s: every operation is named by a screen or listed with its reason", (_command, names) => {
    for (const name of names) {
      const named = text.includes(`"${name}"`);
      expect(named || name in UNSENT, `${name} is sent by no screen`).toBe(true);
      expect(named && name in UNSENT, `${name} is sent now: take it off the list`).toBe(false);
    }
  });

  it("dataset_rpc: every method and every operation type is sent by a screen or listed with its reason", () => {
    const named = (name: string) => text.includes(`method: "${name}"`) || text.includes(`type: "${name}"`) || text.includes(`("${name}"`);
    for (const name of [...DATASET_METHODS, ...DATASET_ACTIONS]) {
      expect(named(name) || name in UNSENT, `${name} is sent by no screen`).toBe(true);
      expect(named(name) && name in UNSENT, `${name} is sent now: take it off the list`).toBe(false);
    }
  });
});
