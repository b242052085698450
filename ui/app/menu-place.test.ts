import { placeMenu } from "./menu-place";

describe("a menu inside the window", () => {
  it.each([
    ["opens where it was asked", [100, 100, 200, 300, 1440, 900], { left: 100, top: 100, maxHeight: null }],
    ["opens upwards near the bottom", [100, 800, 200, 300, 1440, 900], { left: 100, top: 500, maxHeight: null }],
    ["moves left from the right edge", [1400, 100, 200, 300, 1440, 900], { left: 1232, top: 100, maxHeight: null }],
    ["sits at the bottom when neither way fits", [100, 250, 200, 400, 800, 600], { left: 100, top: 192, maxHeight: null }],
    ["scrolls when taller than the window", [100, 300, 200, 700, 800, 600], { left: 100, top: 8, maxHeight: 584 }],
  ])("%s", (_what, args, want) => {
    const [x, y, w, hgt, vw, vh] = args as number[];
    const place = placeMenu(x!, y!, w!, hgt!, vw!, vh!);
    expect(place).toEqual(want);
    expect(place.top + (place.maxHeight ?? hgt!)).toBeLessThanOrEqual(vh! - 8);
  });
});
