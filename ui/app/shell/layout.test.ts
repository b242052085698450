import { CENTER_MIN, clampSide, DEFAULT_COLUMNS, gridColumns, readColumns, SIDE_MAX, SIDE_MIN } from "./layout";

describe("columns", () => {
  it("keeps side widths within bounds and leaves the middle its room", () => {
    expect(clampSide(50, 300, 1440)).toBe(SIDE_MIN);
    expect(clampSide(900, 300, 1440)).toBe(SIDE_MAX);
    expect(clampSide(500, 300, 1000)).toBe(1000 - 300 - CENTER_MIN);
  });
  it("reads a stored layout, refusing what does not fit", () => {
    expect(readColumns(null)).toEqual(DEFAULT_COLUMNS);
    expect(readColumns("{broken")).toEqual(DEFAULT_COLUMNS);
    expect(readColumns('{"left":9999,"right":"x","leftOpen":false}')).toEqual({ left: SIDE_MAX, right: DEFAULT_COLUMNS.right, leftOpen: false, rightOpen: true });
  });
  it("narrows both side columns on a narrow window before one gives way", () => {
    const s = { left: 272, right: 300, leftOpen: true, rightOpen: true };
    expect(gridColumns(s, 1440)).toBe("272px 4px minmax(0, 1fr) 4px 300px");
    // 800×600 less the navigation bar: both open, the note keeps its minimum.
    expect(gridColumns(s, 744)).toBe("198px 4px minmax(0, 1fr) 4px 226px");
    expect(gridColumns({ ...s, left: 190 }, 744)).toBe("180px 4px minmax(0, 1fr) 4px 244px");
    expect(gridColumns({ ...s, leftOpen: false }, 1440)).toBe("0px 0px minmax(0, 1fr) 4px 300px");
  });
  it("closes the side not opened last when both cannot fit", () => {
    const s = { left: 272, right: 300, leftOpen: true, rightOpen: true };
    expect(gridColumns(s, 600)).toBe("272px 4px minmax(0, 1fr) 0px 0px");
    expect(gridColumns(s, 600, "right")).toBe("0px 0px minmax(0, 1fr) 4px 280px");
    expect(gridColumns(s, 400)).toBe("80px 4px minmax(0, 1fr) 0px 0px");
  });
});
