import { placeTooltip } from "./tooltips";

describe("a tooltip's place", () => {
  const box = { left: 100, top: 50, width: 30, height: 20 };
  it.each([
    ["centred below the element", box, { left: 75, top: 76 }],
    ["kept off the window's right edge", { ...box, left: 1420 }, { left: 1356, top: 76 }],
    ["kept off its left edge", { ...box, left: 0 }, { left: 4, top: 76 }],
    ["above the element near the window's foot", { ...box, top: 880 }, { left: 75, top: 850 }],
  ])("%s", (_name, at, want) => {
    expect(placeTooltip(at, 80, 24, 1440, 900)).toEqual(want);
  });
});
