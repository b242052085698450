// Every method the desktop lets the page send to the agent host is sent by
// a screen: named in the sources of the page (tests left out), or listed
// below with why nothing sends it.
import { describe, expect, it } from "vitest";

// The desktop's list, in its order.
const RENDERER_METHODS = [
  "getConnectorConfiguration", "testConnectorConfiguration", "listConnectorProjects", "bindConnectorProject",
  "deleteConnectorConfiguration", "readMessageContext", "readContextProcessing", "requestContextCompaction",
  "previewContext", "readContext", "setContext", "removeContext", "prepareContext", "publishContextSource",
  "createConversation", "deleteConversation", "rateMessage", "listConversations", "renameConversation", "send",
  "cancel", "readHistory", "resolveModel", "translate", "explain", "subscribe", "subscribeConversations",
  "unsubscribe", "listDirectoryGrants", "revokeDirectoryGrant", "contentCapabilities", "answerInquiry",
  "confirmEffect", "readPermissionMode", "setPermissionMode", "getRuntimePreference", "setRuntimePreference",
  "prepareRunDraft", "patchRunDraft", "resolveRunTarget", "listModelServiceConfigurations",
  "readModelServiceConfiguration", "setModelServiceEnabled", "deleteModelServiceConfiguration",
  "testModelServiceConfiguration", "discoverModelServiceModels", "getSearchServiceConfiguration",
  "setSearchServiceEnabled", "deleteSearchServiceConfiguration", "testSearchServiceConfiguration",
  "listModelProfiles", "readModelProfile", "saveModelProfile", "setModelProfileLifecycle",
];

// Named with the reason nothing on the page sends it.
const UNSENT: Record<string, string> = {
};

const files = (import.meta as unknown as { glob: (p: string[], o: object) => Record<string, string> }).glob(
  ["../**/*.ts", "../../tasks/**/*.ts", "!../**/*.test.ts", "!../../tasks/**/*.test.ts"], { query: "?raw", import: "default", eager: true });
const text = Object.values(files).join("\n");

describe("what the screens send to the agent host", () => {
  it("reads the page's sources", () => expect(Object.keys(files).length).toBeGreaterThan(100));

  it("holds the desktop's whole list", () => expect(new Set(RENDERER_METHODS).size).toBe(54));

  it.each(RENDERER_METHODS)("%s is named by a screen or listed with its reason", (name) => {
    const named = text.includes(`"${name}"`);
    expect(named || name in UNSENT, `${name} is sent by no screen`).toBe(true);
    expect(named && name in UNSENT, `${name} is sent now: take it off the list`).toBe(false);
  });
});
