import { describe, expect, it } from "vitest";

// Every document-task command the core offers the window has a caller in
// the UI's own sources (tests aside): a command left without one is a
// feature nobody can reach.
const COMMANDS = [
  "tabra_inspect", "tabra_begin", "tabra_abort", "tabra_read", "tabra_events", "tabra_task", "tabra_active_task",
  "tabra_resume", "tabra_choose", "tabra_stage", "tabra_cancel", "tabra_templates", "tabra_save", "tabra_save_status",
  "tabra_query_save", "tabra_persist_revision", "tabra_query_revision_persistence", "knowledge_vault_open_tabra",
  "conversion_export", "craft_save_delivery",
];

describe("the document-task commands", () => {
  const files = import.meta.glob(["../app/**/*.ts", "../tasks/**/*.ts", "../reader/**/*.ts", "../knowledge/**/*.ts", "../conversion/**/*.ts", "!**/*.test.ts"],
    { query: "?raw", import: "default", eager: true }) as Record<string, string>;
  const text = Object.values(files).join("\n");
  it.each(COMMANDS)("%s is called from the UI", (name) => {
    expect(text).toContain(`"${name}"`);
  });
});
