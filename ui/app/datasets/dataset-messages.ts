// What the library and the structure of a dataset refuse, said as a
// sentence with the next step. Codes not named here fall to the import
// sentences (datasetSentence).
const SENTENCES: [RegExp, string][] = [
  [/^DATASET_OBJECT_LOCKED/, "这张表受保护，不能重命名、移动或删除。可以隐藏它，或在其他表中工作。"],
  [/^DATASET_GROUP_PROTECTED/, "这个分组里有受保护的表，不能删除。请保留这个分组，或先删除其中其他的表。"],
  [/^DATASET_OBJECT_REFERENCED/, "还有关联或记录指向这张表，不能删除。请先删除指向它的关联字段，再删除这张表。"],
  [/^DATASET_FIELD_PROTECTED/, "标题字段和系统字段不能隐藏或删除。请改为隐藏或删除其他字段。"],
  [/^DATASET_FIELD_READ_ONLY/, "这是系统字段，它的值和设置由 Ostrel 维护，不能修改。请选择其他字段。"],
  [/^DATASET_RELATION_OPERATION_REQUIRED/, "关联字段不能在这里修改。请通过编辑关联来修改它。"],
  [/^DATASET_RELATION_IN_USE/, "这个关联字段还连着记录，不能删除。请先取消这些记录的关联，再删除字段。"],
  [/^DATASET_OBJECT_NAME_EXISTS/, "已经有同名的表。请换一个名称。"],
  [/^DATASET_LIBRARY_NAME_EXISTS/, "已经有同名的数据集。请换一个名称。"],
  [/^DATASET_NAME_INVALID/, "名称不能为空，不能超过 120 个字，也不能含有换行等控制字符。请换一个名称。"],
  [/^DATASET_SELECT_OPTIONS_REQUIRED/, "这个字段至少需要一个选项。请添加选项后再保存。"],
  [/^DATASET_SELECT_OPTIONS_INVALID/, "选项无效：每个选项都要有名称，且不能重复。请修改后再保存。"],
  [/^DATASET_OPTION_IN_USE/, "有记录正在使用要去掉的选项。请先修改这些记录，再去掉这个选项。"],
  [/^DATASET_(FIELD|OBJECT|GROUP|RECORD)_UNKNOWN/, "要修改的内容已经不存在，可能刚在别处被删除。请重新打开这个数据集后再试。"],
  [/^DATASET_VIEW_INVALID/, "这项视图设置无法保存。请重新打开这个数据集后再试。"],
  [/^DATASET_NOT_REGISTERED/, "这个数据集已经不在列表中。请重新打开数据集列表。"],
  [/^DATASET_FILE_UNAVAILABLE/, "找不到或无法读取这个数据集的文件。请把它从列表中移除，或把文件放回数据集文件夹。"],
  [/^DATASET_REVEAL_FAILED/, "无法打开文件管理器。请确认系统装有文件管理器，或到数据集文件夹中查找这个文件。"],
  [/^DATASET_(RELATION_)?REVISION_CONFLICT/, "数据集刚刚在别处被修改。请重新打开这个数据集后再试。"],
];

export function structureSentence(error: unknown): string | null {
  const text = error instanceof Error ? error.message : String(error);
  for (const [pattern, sentence] of SENTENCES) if (pattern.test(text)) return sentence;
  return null;
}
