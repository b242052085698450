import { CommandError } from "../bridge";
import { datasetSentence, runImport } from "./dataset-import";

const pick = vi.fn();
vi.mock("../commands", () => ({ commands: { dataset_pick: () => pick() } }));
vi.mock("../dom", () => ({ clear: () => undefined, dialog: () => undefined, h: () => undefined, withProgress: (_l: string, run: () => Promise<unknown>) => run() }));

const failure = (message: string) => new CommandError("dataset_pick", { code: null, message, path: null });

describe("a managed dataset file opened again", () => {
  it("answers the registered dataset, or null when the dialog was cancelled", async () => {
    pick.mockResolvedValueOnce({ id: "d", name: "恢复的数据集" }).mockResolvedValueOnce(null);
    await expect(runImport("managed", () => undefined)).resolves.toEqual({ id: "d", name: "恢复的数据集" });
    await expect(runImport("managed", () => undefined)).resolves.toBeNull();
  });

  it.each([
    ["DATASET_PATH_INVALID", "外部 SQLite 数据库"],
    ["DATASET_ID_INVALID", "外部 SQLite 数据库"],
    ["DATASET_ALREADY_REGISTERED", "已经在列表中"],
    ["DATASET_FORMAT_UNSUPPORTED", "不是 Ostrel 的数据集"],
  ])("%s reads as a sentence with the way on", async (code, part) => {
    pick.mockRejectedValueOnce(failure(code));
    const error = await runImport("managed", () => undefined).catch((e: unknown) => e);
    const text = datasetSentence(error);
    expect(text).toContain(part);
    expect(text).not.toContain("DATASET_");
  });
});
