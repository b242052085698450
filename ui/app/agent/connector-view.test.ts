import { describe, expect, it } from "vitest";
import { ProjectPages, listedProjects, morePages, stateSentence, type ConnectorState } from "./connector-view";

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
    [{ ...connected, target }, "绑定项目“Docs”（正式环境，智能体可以发布页面）"],
    [{ ...connected, settings: { region: "china" }, target: { ...target, environment: "Preview", contentScope: "shared-site" } }, "已连接（中国大陆），绑定项目“Docs”（预览环境，智能体只能查看状态）"],
  ])("%j", (state, part) => {
    expect(stateSentence(state)).toContain(part);
  });
});

describe("whether more projects follow a page", () => {
  it.each([
    // result, page, shown so far, listed on the page, more
    [{ projects: [{ projectId: "a" }], hasMore: false }, 0, 1, 1, false],
    [{ projects: [{ projectId: "a" }], HasMore: true }, 0, 1, 1, true],
    [{ projects: [{ projectId: "a" }], TotalCount: 3 }, 0, 1, 1, true],
    [{ projects: [{ projectId: "a" }], total: 1 }, 0, 1, 1, false],
    [{ projects: [{ projectId: "a" }] }, 0, 1, 1, true],
    [{ projects: [], hasMore: true }, 1, 1, 0, false],
    [{ projects: [{ projectId: "a" }], hasMore: true }, 100, 1, 1, false],
  ])("%j on page %i", (result, page, shown, onPage, more) => {
    expect(morePages(result, page, shown, onPage)).toBe(more);
  });
});

describe("a key's projects read a page at a time", () => {
  const project = (id: string) => ({ projectId: id, projectName: id.toUpperCase() });
  it.each([
    ["a total", [{ projects: [project("a"), project("b")], TotalCount: 3 }, { projects: [project("c")], TotalCount: 3 }], 2],
    ["no word of more", [{ projects: [project("a")] }, { projects: [project("b"), project("c")] }, { projects: [] }], 3],
    ["a flag", [{ projects: [project("a"), project("b"), project("c")], hasMore: false }], 1],
    ["a project listed again", [{ projects: [project("a"), project("b")] }, { projects: [project("b"), project("c")], hasMore: false }], 2],
  ])("with %s", async (_, answers, reads) => {
    const asked: number[] = [];
    const pages = new ProjectPages(async (page) => {
      asked.push(page);
      return answers[page];
    });
    while (pages.more) await pages.load();
    expect(asked).toEqual([...Array(reads).keys()]);
    expect(pages.projects.map((p) => p.projectId)).toEqual(["a", "b", "c"]);
    expect(pages.projects[2].name).toBe("C");
    expect(await pages.load()).toEqual([]);
    expect(asked.length).toBe(reads);
  });

  it("asks for the same page again after a failed read", async () => {
    const asked: number[] = [];
    let fail = true;
    const pages = new ProjectPages(async (page) => {
      asked.push(page);
      if (page === 1 && fail) {
        fail = false;
        throw new Error("provider_unavailable");
      }
      return { projects: [project(page === 0 ? "a" : "b")], hasMore: page === 0 };
    });
    await pages.load();
    await expect(pages.load()).rejects.toThrow("provider_unavailable");
    expect(pages.more).toBe(true);
    expect(await pages.load()).toEqual([{ projectId: "b", name: "B" }]);
    expect(asked).toEqual([0, 1, 1]);
    expect(pages.more).toBe(false);
  });
});
