import { describe, expect, it } from "vitest";

// Every document-task command the core offers the window is a row of the
// command table with a caller in the UI's own sources (tests aside): a
// command left without one is a feature nobody can reach.
const COMMANDS = [
  "tabra_inspect", "tabra_begin", "tabra_abort", "tabra_read", "tabra_events", "tabra_task", "tabra_active_task",
  "tabra_resume", "tabra_choose", "tabra_stage", "tabra_cancel", "tabra_templates", "tabra_save", "tabra_save_status",
  "tabra_query_save", "tabra_persist_revision", "tabra_query_revision_persistence", "knowledge_vault_open_tabra",
  "conversion_export", "craft_save_delivery",
];

describe("the document-task commands", () => {
  const files = import.meta.glob(["../app/**/*.ts", "../tasks/**/*.ts", "../reader/**/*.ts", "../knowledge/**/*.ts", "../conversion/**/*.ts", "!**/*.test.ts"],
    { query: "?raw", import: "default", eager: true }) as Record<string, string>;
  const table = files["../app/commands.ts"];
  const text = Object.entries(files).filter(([path]) => path !== "../app/commands.ts").map(([, source]) => source).join("\n");
  it.each(COMMANDS)("%s is called from the UI", (name) => {
    expect(table).toMatch(new RegExp(`^  ${name}: (row|routed)<`, "m"));
    expect(text).toMatch(new RegExp(`\\bcommands\\.${name}[(<]`));
  });
});
