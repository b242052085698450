// The state of an editor tab, shown beside its name: what the person sees
// and the next step they can take.

export type EditorState = "clean" | "dirty" | "saving" | "conflict" | "refused" | "read-only";

export const STATE_LABELS: Record<EditorState, string> = {
  clean: "已保存",
  dirty: "未保存",
  saving: "正在保存…",
  conflict: "有冲突",
  refused: "未能保存",
  "read-only": "只读",
};

export const READ_ONLY_NOTE = "以只读方式打开，改动不会保存。要编辑，请在文件树中右键这个文件，选择“打开方式”中可编辑的编辑器。";
export const CONFLICT_NOTE = "这个文件在别处被修改过，你的更改还没有写入。可以载入磁盘上的版本（放弃这里的更改），或保留你的版本覆盖它。";
export const RECOVERY_NOTE = "上次关闭前有未保存的更改，Ostrel 保留了一份。可以恢复它继续编辑，或丢弃它。";
export const RECOVERY_STALE_NOTE = "上次关闭前有未保存的更改，但文件在那之后又被修改过。恢复后再保存，会用恢复的内容覆盖磁盘上的版本；也可以丢弃它。";

// A state after a save's answer, given whether edits came in meanwhile.
export function afterWrite(editedSince: boolean): EditorState {
  return editedSince ? "dirty" : "clean";
}
