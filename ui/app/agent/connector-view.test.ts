import { describe, expect, it } from "vitest";
import { listedProjects, stateSentence, type ConnectorState } from "./connector-view";

describe("the projects a connector listing names", () => {
  it.each([
    [{ projects: [{ projectId: "p-1", projectName: "Docs" }] }, [{ projectId: "p-1", name: "Docs" }]],
    [{ Projects: [{ ProjectId: "p-2", Name: "Site" }, { Name: "no id" }] }, [{ projectId: "p-2", name: "Site" }]],
    [[{ id: "p-3" }], [{ projectId: "p-3", name: "p-3" }]],
    [{ projects: "none" }, []],
    [null, []],
  ])("%j", (result, projects) => {
    expect(listedProjects(result)).toEqual(projects);
  });
});

describe("the connector's state in words", () => {
  const connected: ConnectorState = { connectorId: "c", revision: "2", connected: true, settings: { region: "global" }, target: null };
  const target = { projectId: "p-1", projectName: "Docs", projectArea: "overseas", environment: "Production", contentScope: "dedicated-docs" };
  it.each([
    [{ ...connected, connected: false, settings: null }, "还没有连接"],
    [connected, "还没有绑定站点项目"],
    [{ ...connected, target }, "绑定项目“Docs”（正式环境，Agent 可以发布页面）"],
    [{ ...connected, settings: { region: "china" }, target: { ...target, environment: "Preview", contentScope: "shared-site" } }, "已连接（中国大陆），绑定项目“Docs”（预览环境，Agent 只能查看状态）"],
  ])("%j", (state, part) => {
    expect(stateSentence(state)).toContain(part);
  });
});
