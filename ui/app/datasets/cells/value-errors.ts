// The engine's refusals of a cell, record, link or attachment change, as
// sentences that say what to do next; other codes go to the dataset area's
// general sentences.
import { datasetSentence } from "../dataset-import";

const SENTENCES: Record<string, string> = {
  DATASET_NUMBER_INVALID: "这里需要填写数字。请只填写数字（可以带小数点和负号）后再试。",
  DATASET_NUMBER_OUT_OF_RANGE: "数字超出了这一列允许的范围。请换一个范围内的数字后再试。",
  DATASET_VALUE_INVALID: "填写的值不符合这一列的格式。请检查后再试。",
  DATASET_TEXT_FORMAT_INVALID: "填写的内容不是这一列要求的格式（网址要以 http:// 或 https:// 开头，不能有空格）。请改正后再试。",
  DATASET_TEXT_TOO_LONG: "文字超过了这一列允许的长度。请缩短后再试。",
  DATASET_DATE_INVALID: "这不是有效的日期或时间。请按提示的格式填写，例如 2024-05-01。",
  DATASET_DATE_RANGE_INVALID: "开始日期晚于结束日期。请调整后再试。",
  DATASET_SELECT_INVALID: "这个选项不在这一列的选项里。请从列表中选择。",
  DATASET_MULTI_SELECT_INVALID: "有的选项不在这一列的选项里。请从列表中选择。",
  DATASET_MULTI_SELECT_DUPLICATE: "同一个选项选了两次。请去掉重复的选项。",
  DATASET_OPTION_IN_USE: "这个选项已不在这一列的选项里。请重新选择。",
  DATASET_SELECTION_COUNT_INVALID: "选择的数量不符合这一列的要求。请增加或减少选项后再试。",
  DATASET_DIRECTORY_REFERENCE_INVALID: "选中的成员或部门已经不存在。请重新打开这一格，从列表中选择。",
  DATASET_BOOLEAN_INVALID: "这一列只能勾选或不勾选。请点击格子切换。",
  DATASET_BARCODE_INVALID: "条码不符合这一列的格式。请检查位数和校验位后再试。",
  DATASET_REQUIRED_FIELD_EMPTY: "这一列必须填写，不能留空。请填写内容后再保存。",
  DATASET_REQUIRED_VALUE_MISSING: "这一列必须填写，不能留空。请填写内容后再保存。",
  DATASET_VALUE_NOT_UNIQUE: "这一列的值不能重复，另一条记录已经用了这个值。请换一个值。",
  DATASET_FIELD_READ_ONLY: "这一列由系统填写，不能修改。",
  DATASET_FIELD_UNKNOWN: "这一列刚刚被删除或改动了。请重新打开这个表后再试。",
  DATASET_RECORD_UNKNOWN: "这条记录已经不存在，可能刚被删除。表格已按最新内容显示，请再试一次。",
  DATASET_RECORD_REFERENCED: "这条记录还被其他记录链接或引用着，不能删除。请先在相关记录中解除链接后再删除。",
  DATASET_RECORDS_INVALID: "一次最多批量修改 256 条记录。请少选一些后再试。",
  DATASET_RELATION_REVISION_CONFLICT: "表格刚刚在别处改过，这次链接没有进行。表格已按最新内容显示，请再操作一次。",
  DATASET_RELATION_CARDINALITY: "这一列只能链接一条记录。请先解除已有的链接，再链接新的记录。",
  DATASET_RELATION_DUPLICATE: "这两条记录已经链接过了。",
  DATASET_RELATION_EDGE_UNKNOWN: "这条链接已经不存在，可能刚被解除。表格已按最新内容显示。",
  DATASET_RELATION_RECORD_INVALID: "要链接的记录已经不存在。请重新选择。",
  DATASET_RELATION_OPERATION_REQUIRED: "关联列要在链接面板中链接或解除记录。请双击这一格打开它。",
  DATASET_RELATION_UNKNOWN: "这个关联列刚刚被删除或改动了。请重新打开这个表后再试。",
  DATASET_RELATION_TARGET_INVALID: "这个关联列刚刚被改动了。请重新打开这个表后再试。",
  DATASET_RICH_TEXT_INVALID: "富文本内容太长、层级太深或含有不支持的格式。请删去一部分后再保存。",
  DATASET_ATTACHMENT_COUNT_LIMIT: "这一格的附件数量已达上限。请先移除一些附件。",
  DATASET_ATTACHMENT_SIZE_LIMIT: "附件超过了这一列允许的大小。请压缩后再上传。",
  DATASET_ATTACHMENT_STORAGE_LIMIT: "这个数据集的附件合计不能超过 64 MB。请先移除不再需要的附件。",
  DATASET_ATTACHMENT_TYPE_INVALID: "这种文件不能放进这一列（图片列只收 PNG、JPEG、GIF 和 WebP）。请换一个文件。",
  DATASET_ATTACHMENT_INVALID: "附件的文件名或内容不能使用。请改名后再上传。",
  DATASET_ATTACHMENT_SCOPE_DENIED: "这个附件已经不在这一格里了。表格已按最新内容显示。",
  DATASET_ATTACHMENT_UNAVAILABLE: "附件的内容读不出来，数据集文件可能已损坏。请从备份恢复这个数据集。",
  DATASET_WRITE_UNAVAILABLE: "数据集文件暂时无法写入，可能正被其他程序使用。请稍等片刻再试。",
};

export function valueSentence(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  const code = /^DATASET_[A-Z_]+/.exec(text)?.[0];
  return (code && SENTENCES[code]) || datasetSentence(error);
}
