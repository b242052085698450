import { recoveryNotice } from "./recovery";

describe("after the page was reloaded", () => {
  it.each([
    ["#recovered=crashed", "意外停止"],
    ["#recovered=memory", "内存"],
    ["#recovered=other", "停止了"],
  ])("%s is told", (hash, part) => {
    const text = recoveryNotice(hash)!;
    expect(text).toContain(part);
    expect(text).toContain("草稿");
  });
  it.each(["", "#", "#x=crashed", "#recovered=crashed&y"])("%j is a plain start", (hash) => {
    expect(recoveryNotice(hash)).toBeNull();
  });
});
