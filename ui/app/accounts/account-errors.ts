// What each code the account commands can answer says to a person: the
// desktop's own codes, the session's, the service's verdicts the screens
// meet, each with what to do next. A code missing here still never shows
// raw: `accountSentence` falls back to a sentence of its own.

export const ACCOUNT_SENTENCES: Readonly<Record<string, string>> = {
  // the desktop's checks and its connection to the service
  account_configuration_invalid: "账号服务的地址设置有误。请重新安装或更新 Ostrel。",
  account_environment_mismatch: "账号服务的环境与这个版本不一致。请更新 Ostrel 后再试。",
  account_network_unavailable: "无法连接账号服务。请检查网络或代理设置后再试。",
  account_service_unavailable: "无法连接账号服务。请检查网络后再试。",
  account_response_too_large: "账号服务的回答过大，已被拒绝。请稍后再试。",
  invalid_account_response: "账号服务的回答无法识别。请稍后再试。",
  invalid_account_operation: "这个操作现在不能进行。请检查填写的内容，或刷新账号页后再试。",
  ACCOUNT_SESSION_CONTEXT_CHANGED: "账号状态刚刚发生了变化（例如在别处登录或退出）。请刷新账号页后再试。",
  credential_unavailable: "无法使用系统的密钥服务。请确认密钥服务（如 GNOME 密钥环）正在运行并已解锁，然后再试。",
  protocol_error: "系统密钥服务的回答不完整。请确认密钥服务正在运行后再试。",
  resource_limit: "系统密钥服务拒绝了这么大的内容。请稍后再试；若仍出现，请重启 Ostrel。",
  // the session
  session_required: "还没有登录。请先在“账号”中登录。",
  session_expired: "登录已过期。请重新登录。",
  reauthentication_required: "这项操作需要重新验证身份。请退出后重新登录，再试一次。",
  token_expired: "登录已过期。请重新登录。",
  account_not_eligible: "这个账号暂时不能在这里使用，已在本机退出。请联系管理员或支持。",
  sign_out_remote_unconfirmed: "已在本机退出登录；账号服务没有确认。下次联网登录时旧的登录会失效，无需其他操作。",
  native_sign_in_form_required: "请在这里填写邮箱和密码登录。",
  native_account_center_required: "请在账号页中查看和修改个人资料。",
  // signing in, codes and passwords
  invalid_credentials: "邮箱或密码不正确。请检查后再试，或用验证码登录；忘记密码可以点“忘记密码”。",
  invalid_code: "验证码不正确或已过期。请重新获取验证码。",
  invalid_password: "当前密码不正确。请重新输入当前密码；忘记了可以退出后用“忘记密码”重设。",
  account_exists: "这个邮箱已经注册过。请直接登录。",
  account_suspended: "这个账号已被停用，不能登录。请联系管理员。",
  remembered_password_unavailable: "保存的密码已失效。请重新输入密码。",
  verification_required: "这次验证已失效（例如 Ostrel 重新启动过）。请重新获取验证码，从头再做一次。",
  invalid_proof: "这次验证已过期或已用过。请重新获取验证码，从头再做一次。",
  // profile, avatars and administration
  version_conflict: "内容已在别处更新，没有保存。已重新读取最新的内容，请确认后再改一次。",
  conflict: "内容已在别处更新，没有保存。已重新读取最新的内容，请确认后再改一次。",
  invalid_avatar: "头像需要是不超过 2 MB 的 PNG 或 JPEG 图片。请换一张再试。",
  avatar_not_found: "这个账号还没有头像。",
  asset_revision_mismatch: "头像刚被更换过。请刷新用户详情后再看。",
  forbidden: "这个账号没有管理权限。请用管理员账号登录后再试。",
  user_not_found: "找不到这个用户，它可能已被删除。请刷新用户列表。",
  group_not_found: "找不到这个用户组，它可能已被删除。请刷新用户组列表。",
  not_found: "账号服务找不到这一项。请刷新后再试。",
};

// A status answer without a code of the service.
const HTTP_STATUS = /^http_(\d{3})$/;

export function accountSentenceForCode(code: string): string {
  const known = ACCOUNT_SENTENCES[code];
  if (known) return known;
  const status = HTTP_STATUS.exec(code);
  if (status) {
    const n = Number(status[1]);
    if (n >= 500) return "账号服务暂时出了问题。请稍后再试。";
    if (n === 429) return "请求太频繁，账号服务暂时拒绝了。请稍等片刻再试。";
    return "账号服务没有接受这个请求。请刷新账号页后再试；若仍出现，请更新 Ostrel。";
  }
  return "账号服务没有完成这项操作。请稍后再试；若仍出现，请刷新账号页。";
}

export function accountSentence(error: unknown): string {
  const code = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return accountSentenceForCode(code);
}

export const accountCode = (error: unknown): string => (error instanceof Error ? error.message : String(error));
