// Command failures as sentences a person can act on: what went wrong and
// what to try next. The store's own text stays out of sight unless nothing
// better is known.
import { ACCOUNT_SENTENCES } from "./accounts/account-errors";
import { CommandError, type CommandFailure } from "./bridge";

const BY_CODE: Record<string, string> = {
  "vault-not-found": "找不到这个知识库的文件夹。请确认它没有被移走或删除，或在知识库列表中重新打开它。",
  "not-a-directory": "这个位置不是文件夹。请选择一个文件夹后再试。",
  "path-escape": "这个名称或位置指向了知识库之外。请换一个不含“..”或斜杠的名称。",
  "permission-denied": "没有权限写入这个位置。请在文件管理器中检查文件夹的权限后再试。",
  "persist-failed": "更改没能保存到磁盘。请检查磁盘空间是否足够，然后再试一次。",
  "config-corrupt": "知识库的设置文件已损坏。请从备份恢复 .ostrel 文件夹，或联系支持。",
  "identity-conflict": "这篇文档的身份记录和别处冲突。请稍后再试；若仍出现，请重新打开知识库。",
  "not-found": "找不到这一项，它可能已被移动、重命名或删除。请刷新文件树后再试。",
  "read-failed": "无法读取这个文件。请确认它仍在磁盘上并且可以读取。",
  "write-failed": "无法写入这个文件。请检查磁盘空间和文件权限后再试。",
  "trash-failed": "无法移到废纸篓。请检查知识库文件夹的权限后再试。",
  protected: "这是 Ostrel 保留的名称或文件夹，不能这样使用。请换一个名称。",
  "target-exists": "这个位置已经有同名的文件或文件夹。请换一个名称，或先移走原来的那一项。",
  "not-empty": "文件夹不是空的。请先移走其中的内容再试。",
  "decode-failed": "文件内容不是有效的文本，无法按笔记打开。可以在文件管理器中用其他程序打开它。",
  unsupported: "这个操作不适用于这一项。",
  "too-large": "文件太大，无法在这里打开。可以在文件管理器中用其他程序打开它。",
  "too-many": "一次要处理的项目太多。请分几次进行。",
  "stale-hash": "文件在别处被修改过。请重新打开这篇笔记，再进行操作。",
  "external-change": "文件在别处被修改过。请重新打开这篇笔记，再进行操作。",
  internal: "发生了意外错误。请再试一次；若仍出现，请重启 Ostrel。",
};

// Codes of the agent host, the model services, the extension runtime and
// the account service: they come as a bare text, so they are looked up as
// the whole message.
const BY_MESSAGE: Record<string, string> = {
  // the account screens' codes, which the generic ones below replace where they share a name
  ...ACCOUNT_SENTENCES,
  unauthorized: "这个窗口没有权限执行这项操作。请在主窗口中再试。",
  host_unavailable: "智能体服务还没有准备好。请稍等片刻再试；若仍出现，请重启 Ostrel。",
  resource_limit: "请求太多或内容太大。请稍等片刻，或减少内容后再试。",
  protocol_error: "请求的内容不完整或格式不对。请刷新后再试一次。",
  job_unavailable: "这项功能在当前版本中还不能使用。",
  not_found: "找不到这一项，它可能已被删除。请刷新列表后再试。",
  scope_denied: "这个位置不在智能体可以访问的范围内。请先通过“授权文件夹”选择它，或换一个文件夹。",
  revision_conflict: "内容已在别处更新。请刷新后再试。",
  service_revision_conflict: "模型服务的设置已在别处更新。请刷新模型列表后再试。",
  credential_unavailable: "找不到这个模型服务的密钥。请在设置的“模型”中重新填写密钥。",
  provider_unavailable: "模型服务现在不可用。请检查网络和密钥，或在设置的“模型”中点击“检测连接”。",
  outcome_unknown: "没有收到模型服务的回答，结果不确定。请查看对话后再决定是否重试。",
  storage_unavailable: "无法读写应用数据。请检查磁盘空间和应用数据目录的权限后再试。",
  random_unavailable: "系统暂时无法生成安全的随机数。请稍后再试。",
  source_stale: "作为上下文的内容已经变化。请重新添加它后再发送。",
  source_unavailable: "作为上下文的内容现在无法读取。请确认它仍然存在，然后重新添加。",
  probe_unsupported: "这个模型服务不提供连接检测。可以直接在智能体中发送一条消息来确认它可用。",
  discovery_unsupported: "这个模型服务不提供模型列表。请在“模型”一栏直接填写模型名称。",
  authentication_failed: "密钥无效或已过期。请在服务商处确认密钥，然后删除这个服务并重新添加。",
  insufficient_quota: "模型服务的额度已用完。请在服务商处充值或换一个服务。",
  rate_limit_exceeded: "请求太频繁，模型服务暂时拒绝了。请稍等片刻再试。",
  model_not_found: "模型服务找不到这个模型。请在设置的“模型”中点“列出模型”，换一个可用的模型。",
  context_length_exceeded: "内容太长，超出了模型一次能处理的长度。请减少上下文后再试。",
  transport_unavailable: "无法连接模型服务。请检查网络或代理设置后再试。",
  egress_unavailable: "无法连接模型服务。请检查网络或代理设置后再试。",
  unsupported_operation: "这个模型服务不支持这项操作。",
  effect_denied: "你拒绝了这项操作，智能体没有执行它。",
  protected_path: "这是密钥、凭据或知识库的内部数据，智能体不能写入或随意查看它。如需让智能体读取，请在它询问时确认。",
  cancelled: "已取消。",
  internal_error: "智能体遇到了意外错误。请再试一次；若仍出现，请重启 Ostrel。",
  overloaded: "服务正忙。请稍等片刻再试。",
  deadline_exceeded: "操作超时了。请检查网络后再试。",
  method_unknown: "扩展运行环境还不支持这项操作。请更新 Ostrel 后再试。",
  extension_unknown: "找不到这个扩展，它可能已被卸载。请刷新扩展列表。",
  action_invalid: "这个扩展现在不能这样切换。请刷新扩展列表后再试。",
  host_starting: "扩展运行环境正在启动。请稍等片刻再试。",
  // the runtime's 随手记 drafts and the web clipper's settings
  note_not_found: "这份草稿已经不在了（可能已在别处保存或清理）。请刷新随手记后再试。",
  note_revision_conflict: "这份草稿刚在别处改过。请刷新随手记，在“未保存的草稿”中继续编辑最新的一份。",
  note_too_large: "这条记录太长了（超过 64 KB）。请把它分成几条，或直接新建一篇笔记。",
  note_limit: "未保存的草稿太多了。请先在随手记中清理不需要的草稿。",
  note_request_invalid: "随手记的请求格式不对。请刷新随手记后再试。",
  capture_not_found: "这份草稿已经不在了（可能已在别处保存或清理）。请刷新随手记后再试。",
  web_clipper_inactive: "网页剪藏扩展没有启用。请在设置的“扩展”中打开“网页剪藏”后再试。",
  web_clipper_settings_invalid: "选择的知识库不能用作剪藏位置。请重新选择一个知识库。",
  idempotency_conflict: "这次请求和之前的一次冲突了。请刷新后再试。",
  deadline_passed: "扩展运行环境没有及时处理这个请求。请再试一次。",
  // user packages and MCP servers
  USER_PACKAGE_SOURCE_INVALID: "选择的技能或插件无法使用。请选择一个 .md 文件、.zip 包或文件夹。",
  USER_PACKAGE_SOURCE_LINK: "不能选择符号链接。请选择它指向的原始文件或文件夹。",
  USER_MCP_BUSY: "同时运行的 MCP 操作太多。请等其他操作结束后再试。",
  USER_MCP_CANCELLED: "这项 MCP 操作已取消。",
  USER_PACKAGE_LIMIT: "这个技能或插件太大或文件太多（单个 .md 不超过 1 MB，.zip 不超过 32 MB，内容不超过 64 MB、1000 个文件）。请精简后再试。",
  USER_PACKAGE_EXISTS: "已经有同名的技能或插件。请先移除原来的那一个，再重新添加。",
  USER_PACKAGE_NOT_FOUND: "找不到这个技能或插件，它可能已被移除。请重新选择后再试。",
  USER_PACKAGE_INPUT_INVALID: "请求的内容不完整或格式不对。请刷新设置页后再试一次。",
  USER_PACKAGE_STORAGE_UNAVAILABLE: "技能或插件没能保存到磁盘。请检查磁盘空间和权限后再试。",
  USER_MCP_AUTH_REQUIRED: "这个 MCP 服务器需要登录或密钥。本地服务器请填写密钥变量名和密钥；远程服务器请点“登录”，在浏览器中重新登录。",
  USER_MCP_AUTHORIZATION_DENIED: "登录没有完成：登录页面拒绝了授权。请再点一次“登录”。",
  USER_MCP_AUTHORIZATION_UNAVAILABLE: "这个服务器没有提供可用的登录方式（需要支持 OAuth 和 PKCE）。请检查服务器地址后再试。",
  USER_MCP_AUTHORIZATION_INVALID: "这次登录的回应与发起的登录不符，没有采用。请再点一次“登录”。",
  USER_MCP_CLIENT_REQUIRED: "这个服务器的登录不接受自动注册的应用。请联系服务器的提供方。",
  USER_MCP_SIGN_IN_PENDING: "还没有收到浏览器中的登录结果。请在浏览器中完成登录后再试。",
  USER_MCP_SIGN_IN_EXPIRED: "登录页面已过期。请再点一次“登录”。",
  USER_MCP_SIGN_IN_UNKNOWN: "没有进行中的登录。请再点一次“登录”。",
  USER_MCP_SIGN_IN_UNAVAILABLE: "无法在本机接收登录结果。请稍后再试。",
  USER_MCP_TRANSPORT_UNSUPPORTED: "不支持这种连接方式的 MCP 服务器。",
  USER_MCP_COMMAND_INVALID: "找不到这个启动命令，或命令、参数的写法不对。请填写程序名（如 node）或完整路径，参数用空格分开，不要写成一整行命令。",
  USER_MCP_ARG_PATH_INVALID: "参数里的某个文件路径不存在。请检查参数后再试。",
  USER_MCP_ENV_INVALID: "这些环境变量不能设置（例如 PATH、HOME 或 LD_ 开头的变量）。请去掉后再试。",
  USER_MCP_EXECUTABLE_CHANGED: "这个服务器的程序或文件在添加后被改动过，为安全起见没有启动。请移除后重新添加。",
  USER_MCP_ISOLATION_UNAVAILABLE: "无法在隔离环境中启动 MCP 服务器。请确认系统已安装 bubblewrap（bwrap）后再试。",
  USER_MCP_NAME_EXISTS: "已经有同名的 MCP 服务器。请换一个名称，或先移除原来的那一个。",
  USER_MCP_NOT_PROBED: "服务器还没有检测成功。请先点“添加并检测”，确认它能启动后再保存。",
  USER_MCP_OPERATION_UNKNOWN: "这次添加已经结束或已过期。请重新填写并点“添加并检测”。",
  USER_MCP_SERVER_UNKNOWN: "找不到这个 MCP 服务器，它可能已被移除。请刷新设置页。",
  USER_MCP_STORAGE_UNAVAILABLE: "MCP 服务器的设置没能保存到磁盘。请检查磁盘空间和权限后再试。",
  USER_MCP_INITIALIZE_FAILED: "MCP 服务器启动了，但没有完成握手。请确认它是 stdio 方式的 MCP 服务器。",
  USER_MCP_TOOLS_UNAVAILABLE: "MCP 服务器没有列出它的工具。请检查服务器后再试。",
  USER_MCP_CONFIGURATION_INVALID: "MCP 服务器的设置不完整。请检查命令和参数后再试。",
  USER_MCP_CONNECTION_FAILED: "无法连接这个 MCP 服务器。请检查命令能否在终端中运行，然后再试。",
  // the reader, archives and workbooks, feeds, datasets
  reader_not_active: "阅读器还没有启动好。请稍等几秒再试；若仍出现，请在设置的“扩展”中确认阅读器已启用。",
  reader_activation_unavailable: "阅读器暂时不能使用。请重启 Ostrel 后再试。",
  reader_generation_retired: "阅读器刚刚重新启动过，这份文档需要重新打开。请再打开一次。",
  reader_path_not_text: "这个文件所在的文件夹名称不是 UTF-8 编码，它的路径无法作为文字复制。可以用“在文件管理器中显示”找到它，或把文件夹改成常规名称后再复制。",
  zip_invalid: "这个文件不是有效的 ZIP 压缩包，或已经损坏。请确认文件完整后再试。",
  zip_source_limit: "压缩包太大，无法在这里打开。请用其他程序解压它。",
  preview_zip_invalid: "这个表格文件无法读取，它可能已损坏，或不是 xlsx 格式。请用其他程序打开确认。",
  preview_workbook_invalid: "这个表格文件无法读取，它可能已损坏，或不是 xlsx 格式。请用其他程序打开确认。",
  feed_private_address: "这个网址指向本机或局域网，出于安全考虑不能订阅或打开。请换一个公开的网址。",
  feed_move_conflict: "订阅列表刚在别处改过，这次移动没有进行。列表已经重新读取，请再移动一次。",
  feed_move_target_conflict: "要放到的位置刚刚变了，这次移动没有进行。列表已经重新读取，请再移动一次。",
  feed_subscription_not_found: "找不到这个订阅，它可能刚被退订。列表已经重新读取。",
  feed_refresh_in_progress: "这个订阅正在刷新。请等它刷新完再试。",
  feed_source_changed: "这一条刚刚更新过。请重新打开它再试。",
  feed_agent_source_changed: "这一条刚刚更新过。请重新打开它再试。",
  feed_open_unavailable: "系统没能打开浏览器。请复制原文链接，在浏览器中打开。",
  feed_session_limit: "同时打开的订阅页太多了。请关闭订阅页后再打开。",
  feed_batch_limit: "一次最多处理 500 条。请少选一些再试。",
  feed_drain_unknown: "订阅功能已经停用，但还有一项操作没有结束，订阅数据暂时没有关闭。请稍等片刻；若一直如此，请重启 Ostrel。",
  feed_database_cleanup_unknown: "订阅功能已经停用，但订阅数据还在使用中，暂时没有关闭。请稍等片刻；若一直如此，请重启 Ostrel。",
  capture_target_conflict: "这一条已经存入了另一个知识库。可以在“存入记录”中查看它存在哪里。",
  DATASET_NUMBER_INVALID: "填写的不是有效的数字。请只填写数字（可以带小数点和负号）后再试。",
  DATASET_NUMBER_OUT_OF_RANGE: "数字超出了这一列允许的范围。请换一个数字后再试。",
  DATASET_VALUE_INVALID: "填写的值不符合这一列的要求。请检查后再试。",
  DATASET_NAME_INVALID: "这个名称不能使用。请换一个不含斜杠等特殊字符的名称。",
  // file editors: the canvas board and the sheets
  knowledge_file_editor_scope_denied: "这个编辑器的会话已失效，或文件内容不符合它的格式。请关闭这个标签页后重新打开文件。",
  knowledge_vault_host_unavailable: "知识库暂时无法响应。请稍等片刻再试；若仍出现，请重新打开知识库。",
  FILE_COMMIT_OPERATION_REUSED: "这次保存和之前的一次保存冲突了。请再保存一次。",
  FILE_COMMIT_RECONCILE_REQUIRED: "上一次保存还没有完全结束，Ostrel 正在核对它。请稍等几秒再保存；若仍出现，请重启 Ostrel。",
  "read-only-document:duplicate-id": "白板里有两个元素用了相同的标识，没有保存。请撤销最近的改动后再保存。",
  USER_MCP_OUTCOME_UNKNOWN: "MCP 服务器没有按时回答，结果不确定。请检查服务器后再试。",
};

// Where a key or a session is being stored, "credential_unavailable" means
// the system's secret service could not be reached.
export const SECRET_SERVICE_UNAVAILABLE = "无法使用系统的密钥服务。请确认密钥服务（如 GNOME 密钥环）正在运行并已解锁，然后再试。";

export function storingSentence(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  return message === "credential_unavailable" ? SECRET_SERVICE_UNAVAILABLE : errorSentence(error);
}

// A code's sentence, when one is known.
export function sentenceForCode(code: string): string | null {
  return BY_MESSAGE[code] ?? BY_CODE[code] ?? BY_FAMILY.find(([pattern]) => pattern.test(code))?.[1] ?? null;
}

// Texts that arrive without a code.
const BY_TEXT: [RegExp, string][] = [
  [/already exists/i, BY_CODE["target-exists"]!],
  [/escapes the vault root/i, BY_CODE["path-escape"]!],
  [/unauthori[sz]ed/i, "这个窗口没有权限执行这项操作。请在主窗口中再试。"],
  [/no document carries this identity/i, BY_CODE["not-found"]!],
  [/not valid UTF-8/i, BY_CODE["decode-failed"]!],
];

// Messages that say more than their code: looked up before it.
const SPECIFIC: [RegExp, string][] = [
  [/^this file requires its managed editor save authority$/, "这个文件只能在它自己的编辑器里保存。请从文件树重新打开它，在白板或表格编辑器中修改。"],
  [/^canvas files cannot be attached to a canvas$/, "白板不能放进另一个白板。请选择笔记或其他文件。"],
  [/^the referenced document is missing$/, "找不到要放入的文档，它可能刚被移动或删除。请刷新文件树后再选一次。"],
  [/^the reference is not a Vault document$/, "这张卡片指向的不是知识库中的文档，无法打开。可以删除这张卡片后重新放入。"],
  [/^a newer file editor recovery is retained$/, "已经有一份更新的未保存更改被保留下来。请重新打开文件，再决定是否恢复它。"],
  [/^(zip error|missing zip entry|sheet index .* is not a worksheet|cell .* not found in sheet)/, "表格文件的结构无法按这些修改写入，文件没有改动。请用其他程序检查这个文件是否完整。"],
  [/^媒体文件已变化/, "这个媒体文件在别处被改动过。请重新打开这篇笔记后再播放。"],
  [/^无法用系统播放器打开视频。$/, "系统里没有能打开这个视频的播放器。请先安装一个视频播放器，或直接在笔记里播放。"],
  [/^unsupported patch: .*inherited \w+ is not supported$/, "这一格的格式沿用表格里的单元格样式，这里不能改动它，所以这次没有保存。请按 Ctrl+Z 撤销刚才的格式修改，再保存其余的更改。"],
  [/^unsupported patch: /, "有的修改不能写入这个表格（例如名称含有不允许的字符）。请检查刚才填写的内容后再保存。"],
  // the identity registry's 64 MiB budget: about 270,000 notes
  [/^the identity registry would exceed its size budget$/, "这个知识库的文件太多了：身份登记最多 64 MB（大约 27 万篇笔记），这里的新文件没有登记，其余文件和身份都不受影响。请把一部分文件夹移到另一个知识库，然后刷新文件树。"],
  [/^the identity registry exceeds its size budget$/, "这个知识库的身份登记文件（.ostrel/objectref-registry.json）超过了 64 MB，无法读取，Ostrel 没有改动它。请从备份恢复 .ostrel 文件夹，然后重新打开这个知识库。"],
];

const HAN = /[\u3400-\u9fff]/;

// A bare code no sentence is written for yet: its area's sentence.
const BY_FAMILY: [RegExp, string][] = [
  [/^reader_[a-z_]+$/, "阅读器没能完成这项操作。请重新打开文档后再试；若仍出现，请重启 Ostrel。"],
  [/^(zip|preview)_[a-z_]+$/, "这个压缩包或表格无法在这里打开。请确认文件完整，或用其他程序打开它。"],
  [/^feed_[a-z_]+$/, "订阅的操作没有完成。请检查网址和网络后再试。"],
  [/^capture_[a-z_]+$/, "没能存入知识库。请在“存入记录”中重试；若仍不行，请确认知识库可以写入。"],
  [/^DATASET_[A-Z_]+$/, "数据集的操作没有完成。请检查填写的内容后再试；若仍出现，请重新打开数据集。"],
  [/^(vesko|extension)_[a-z_]+$/, "扩展运行环境没能完成这项操作。请稍等片刻再试；若仍出现，请重启 Ostrel。"],
];

// "config-corrupt" also carries the property and ordering refusals: only
// these messages say a settings file is damaged.
const DAMAGED: RegExp[] = [
  /corrupt/i,
  /^invalid navigation order( JSON)?$/,
  /^navigation order (is not a file|too large)$/,
  /^cannot (read|inspect) navigation order$/,
  /^property scope mismatch$/,
  /^property manifest schema\/size invalid$/,
  /not a readable database/,
  /^file editor recovery is inconsistent$/,
  /^invalid editor table layout$/,
];

const REFUSALS: [RegExp, string][] = [
  [/^field unavailable or read-only$/, "这个属性不能在这里修改：它不在属性目录中，或是只读的。请直接在笔记开头的属性区（--- 之间）修改它。"],
  [/^property value has wrong type$/, "填写的值和这个属性的类型不符（例如数字、日期或选项）。请改成合适的值后再试。"],
  [/^(invalid custom definition|field name\/key already exists|property key collision)$/, "这个属性名称不能使用，或已经有同名的属性。请换一个名称后再试。"],
  [/^only custom definitions may be disabled$/, "内置的属性不能停用，只能停用自己添加的属性。"],
  [/^PROPERTY_CONFLICT/, "笔记或属性刚在别处被修改过。请重新打开这篇笔记，再修改属性。"],
  [/^PROPERTY_RECOVERY_REQUIRED/, "上一次属性修改没有完整结束，Ostrel 保留了修改前后的内容。请重新打开知识库，让它完成恢复后再试。"],
  [/^(frontmatter not closed|ambiguous frontmatter requires source edit|complex frontmatter requires source edit|invalid yaml value)$/, "笔记开头的属性区写法较复杂，这里无法安全地修改。请直接在笔记开头的属性区（--- 之间）修改。"],
  [/^reserved frontmatter field$/, "这个属性由 Ostrel 保留，不能在这里修改。"],
  [/^system visibility\/pin limit$/, "这个属性不能隐藏或置顶：它是只读的，或已经置顶了两个属性。请先取消一个置顶再试。"],
  [/^invalid property order$/, "属性的排列没有保存：其中有只读或未定义的属性。请刷新属性面板后再排一次。"],
  [/^invalid type profile$/, "类型模板没有保存：它只能包含已定义、可编辑的属性，最多 100 个。请调整后再试。"],
  [/^property package exceeds limits$/, "属性包太大（最多 500 个字段、600 个值）。请拆成几次导入。"],
  [/^(unknown properties contain reserved keys or exceed limits|invalid unknown properties)$/, "属性包中有不能写入属性区的键或过大的值。请删去这些项后再导入。"],
  [/^(unknown field value|invalid document properties)$/, "这篇笔记的属性设置不完整或超出上限。请刷新属性面板后再试。"],
  [/^invalid navigation siblings$/, "这次排序包含不属于这个文件夹的项目，没有保存。请刷新文件树后重新拖动。"],
  [/^navigation order busy; retry$/, "另一个窗口正在保存排序。请稍等片刻再拖动一次。"],
  [/^cannot lock navigation order$/, "无法保存排序：知识库的 .ostrel 文件夹不能写入。请检查它的权限后再试。"],
];

function configSentence(message: string): string {
  for (const [pattern, sentence] of REFUSALS) if (pattern.test(message)) return sentence;
  if (DAMAGED.some((p) => p.test(message))) return BY_CODE["config-corrupt"]!;
  if (HAN.test(message)) return message;
  return `这项更改没有被接受（${message}）。请刷新后再试；若仍出现，请重新打开知识库。`;
}

// The note went to disk, its properties did not fit: they follow once
// there is room.
const PARTIAL_FULL = /^PROPERTY_PARTIAL_COMMIT: .*磁盘空间不足/;

function persistSentence(message: string): string {
  if (PARTIAL_FULL.test(message)) return "笔记已保存，但磁盘空间不足，它的属性没能一起保存。请释放一些磁盘空间，下次保存时会补上。";
  if (HAN.test(message)) return message;
  return BY_CODE["persist-failed"]!;
}

// An unfinished cross-vault move fences the vaults it touches, whatever the operation.
const MOVE_FENCE = /^MOVE_RECOVERY_REQUIRED/;
export const MOVE_FENCE_SENTENCE = "这个知识库有一次跨库移动没有完成，暂时不能读写。请在知识库列表的“未完成的移动”中完成或取消它。";

// What a move's preparation refuses before it fences anything.
const MOVE_REFUSALS: [RegExp, string][] = [
  [/^MOVE_RECOVERY_REQUIRED: move exceeds bounded modification set$/, "这篇笔记用到的附件太多（最多 100 个），不能跨库移动。请先删去一些附件链接再试。"],
  [/^MOVE_RECOVERY_REQUIRED: referenced attachment missing$/, "这篇笔记链接的附件已经不在了，没有移动。请删去失效的附件链接后再试。"],
  [/^MOVE_RECOVERY_REQUIRED: invalid managed attachment path$/, "这篇笔记的附件路径无法识别，没有移动。请检查笔记里的附件链接后再试。"],
  [/^MOVE_RECOVERY_REQUIRED: 源笔记已变化/, "这篇笔记刚在别处被修改过，没有移动。请重新打开它，确认内容后再移动一次。"],
  [/^目标附件冲突，不能覆盖$/, "目标知识库已有同名的附件，没有移动。请先处理目标知识库中的那个附件再试。"],
];

export function sentenceFor(failure: CommandFailure): string {
  for (const [pattern, sentence] of MOVE_REFUSALS) if (pattern.test(failure.message)) return sentence;
  if (MOVE_FENCE.test(failure.message)) return MOVE_FENCE_SENTENCE;
  for (const [pattern, sentence] of SPECIFIC) if (pattern.test(failure.message)) return sentence;
  if (failure.code === "config-corrupt") return configSentence(failure.message);
  // A full disk: the core's own sentence says what stayed as it was.
  if (failure.code === "persist-failed") return persistSentence(failure.message);
  if (failure.code && BY_CODE[failure.code]) return BY_CODE[failure.code]!;
  if (BY_MESSAGE[failure.message]) return BY_MESSAGE[failure.message]!;
  for (const [pattern, sentence] of BY_TEXT) if (pattern.test(failure.message)) return sentence;
  for (const [pattern, sentence] of BY_FAMILY) if (pattern.test(failure.message)) return sentence;
  // Already written for people (the core's Chinese messages): shown as it is.
  if (HAN.test(failure.message)) return failure.message;
  return `操作没有完成（${failure.message}）。请再试一次；若仍出现，请重新打开知识库。`;
}

export function errorSentence(error: unknown): string {
  if (error instanceof CommandError) return sentenceFor(error.failure);
  if (error instanceof Error) return sentenceFor({ code: null, message: error.message, path: null });
  return sentenceFor({ code: null, message: String(error), path: null });
}
