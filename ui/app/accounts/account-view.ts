// The 账号 workspace: sign in (password, a saved password, or an e-mail
// code) or register, with every step's state and a cancel, or reset a
// forgotten password; once signed in the profile with its name and avatar,
// the password and e-mail changes, the saved password and sign-out, and
// for an administrator the administration. Tokens never reach the page:
// the desktop keeps them.
import "./account.css";
import { commands } from "../commands";
import { clear, h, notify } from "../dom";
import { registerWorkspace } from "../shell/workspaces";
import { accountApi, auth, ENVIRONMENT } from "./account-auth";
import { ADMIN_GRANT, adminCard } from "./account-admin";
import { accountCode, accountSentence } from "./account-errors";
import { SignInFlow, type Account } from "./account-flow";
import { securitySection } from "./account-security";
import { NO_ACCOUNTS, observeAccountSurface, offers, type AccountSurface } from "./account-surface";
import { pendingFlow } from "./credential-flow";
import { resetCard } from "./password-reset";

const UNAVAILABLE = "账号服务在这个版本中不可用。笔记和智能体不需要账号也能使用。";

function mountAccount(container: HTMLElement): { shown: () => void } {
  const flow = new SignInFlow();
  const root = h("div", { class: "account-ws", "data-state": "loading" });
  container.append(root);
  let mode: "login" | "register" | "reset" = "login";
  // Signed in: the profile, or the administration.
  let page: "profile" | "admin" = "profile";
  // A sentence the next drawing shows once (after a password or address change).
  let notice: string | null = null;
  let savedFor: { email: string; id: string } | null = null;
  // What was typed survives a failed attempt: the form is drawn again with it.
  let typedEmail = "";
  // What the account-management surface offers; nothing until it answered.
  let surface: AccountSurface = NO_ACCOUNTS;

  const set = (kind: string) => {
    root.dataset.state = kind;
  };

  async function check(): Promise<void> {
    set("loading");
    try {
      // Accounts off in this build's environment: the surface is not asked.
      const enabled = await commands.account_runtime_enabled({ expectedEnvironment: ENVIRONMENT });
      surface = enabled ? await observeAccountSurface() : NO_ACCOUNTS;
      if (!offers(surface, "sign-in") && !offers(surface, "profile")) {
        flow.signedOut(UNAVAILABLE);
        return draw();
      }
      if (!offers(surface, "profile")) {
        flow.signedOut();
        return draw();
      }
      const self = await auth<{ account: Account }>("self", {});
      flow.state = { kind: "signed-in", account: self.account };
    } catch (error) {
      const text = accountCode(error);
      flow.signedOut(text === "session_required" || text === "session_expired" ? null : accountSentence(error));
      // A reset verified before the page loaded again goes on.
      if (pendingFlow("password_reset")) mode = "reset";
    }
    draw();
  }

  function field(label: string, input: HTMLInputElement): HTMLElement {
    return h("label", { class: "account-field" }, h("span", {}, label), input);
  }

  function drawForm(error: string | null): void {
    const email = h("input", { class: "account-email", type: "email", autocomplete: "username", "aria-label": "邮箱", placeholder: "name@example.com", value: typedEmail }) as HTMLInputElement;
    email.addEventListener("input", () => (typedEmail = email.value));
    const password = h("input", { class: "account-password", type: "password", autocomplete: mode === "login" ? "current-password" : "new-password", "aria-label": "密码" }) as HTMLInputElement;
    const code = h("input", { class: "account-code", inputmode: "numeric", autocomplete: "one-time-code", "aria-label": "验证码", placeholder: mode === "login" ? "不填密码时使用验证码" : "邮件中的 6 位数字" }) as HTMLInputElement;
    const rememberSession = h("input", { class: "account-remember-session", type: "checkbox", checked: true }) as HTMLInputElement;
    const rememberPassword = h("input", { class: "account-remember-password", type: "checkbox" }) as HTMLInputElement;
    const saved = h("p", { class: "account-saved muted", hidden: true });
    const message = h("p", { class: "account-error", role: "alert", hidden: !error }, error ?? "");
    const shownNotice = notice;
    notice = null;
    const useSaved = h("button", { class: "btn btn-ghost account-use-saved", hidden: true, onclick: () => void submit(true) }, "使用保存的密码登录");
    const forgetSaved = h("button", { class: "btn btn-ghost account-forget-saved", hidden: true, onclick: () => void (async () => {
      try {
        await auth("forgetSavedPassword", { email: email.value.trim() });
        savedFor = null;
        saved.hidden = useSaved.hidden = forgetSaved.hidden = true;
      } catch (e) {
        message.hidden = false;
        message.textContent = accountSentence(e);
      }
    })() }, "删除保存的密码");

    email.addEventListener("change", () => void (async () => {
      const address = email.value.trim();
      savedFor = null;
      saved.hidden = useSaved.hidden = forgetSaved.hidden = true;
      if (!address || mode !== "login") return;
      try {
        const record = await auth<{ credential_id: string; expires_at: number } | null>("savedPassword", { email: address });
        if (record && email.value.trim() === address) {
          savedFor = { email: address, id: record.credential_id };
          saved.textContent = `这个邮箱有保存的密码，${new Date(record.expires_at * 1000).toLocaleDateString("zh-CN", { year: "numeric", month: "long", day: "numeric" })} 前有效。`;
          saved.hidden = useSaved.hidden = forgetSaved.hidden = false;
        }
      } catch {
        // no saved password to offer
      }
    })());

    const sendCode = h("button", { class: "btn btn-ghost account-send-code", onclick: () => void (async () => {
      try {
        await auth("code", { email: email.value.trim(), purpose: mode });
        message.hidden = false;
        message.textContent = "验证码已发送，请查看邮箱。";
      } catch (e) {
        message.hidden = false;
        message.textContent = accountSentence(e);
      }
    })() }, "发送验证码");

    async function submit(withSaved: boolean): Promise<void> {
      const address = email.value.trim();
      typedEmail = email.value;
      if (!address) {
        message.hidden = false;
        message.textContent = "请填写邮箱。";
        return;
      }
      const params: Record<string, unknown> = { email: address, remember_session: rememberSession.checked };
      if (withSaved && savedFor?.email === address) params.saved_password_id = savedFor.id;
      else {
        params.password = password.value;
        params.code = code.value.trim();
        params.remember_password = rememberPassword.checked;
      }
      password.value = "";
      const attempt = flow.begin();
      draw();
      let outcome: { account: Account } | { error: string };
      try {
        const answer = await auth<{ account: Account }>(mode, params);
        outcome = { account: answer.account };
      } catch (e) {
        outcome = { error: accountSentence(e) };
      }
      const verdict = flow.settle(attempt, outcome);
      if (verdict === "undo") {
        // Cancelled, but the service had already signed in: sign out again.
        root.dataset.undoing = "1";
        // A sign-out that fails leaves the account signed in after a cancel: the person is told.
        await commands.account_auth_sign_out().catch((e: unknown) => notify(accountSentence(e), "error"));
        delete root.dataset.undoing;
      }
      if (verdict === "shown") draw();
    }

    const tabs = h("div", { class: "account-tabs", role: "tablist" },
      h("button", { class: `account-tab${mode === "login" ? " current" : ""}`, "data-mode": "login", onclick: () => { mode = "login"; draw(); } }, "登录"),
      h("button", { class: `account-tab${mode === "register" ? " current" : ""}`, "data-mode": "register", onclick: () => { mode = "register"; draw(); } }, "注册"));
    root.append(h("div", { class: "account-card" },
      h("h2", {}, "Ostrel 账号"),
      h("p", { class: "muted" }, "登录后可以同步设置并使用账号提供的服务。笔记和智能体不需要账号也能使用。"),
      tabs,
      shownNotice ? h("p", { class: "account-notice", role: "status" }, shownNotice) : null,
      field("邮箱", email), saved, h("div", { class: "account-saved-buttons" }, useSaved, forgetSaved),
      field("密码", password),
      h("div", { class: "account-code-row" }, field("验证码", code), sendCode),
      h("label", { class: "account-check" }, rememberSession, "在这台电脑上保持登录"),
      mode === "login" ? h("label", { class: "account-check" }, rememberPassword, "保存密码（30 天）") : null,
      message,
      h("button", { class: "btn btn-primary account-submit", onclick: () => void submit(false) }, mode === "login" ? "登录" : "注册并登录"),
      mode === "login" ? h("button", { class: "btn btn-ghost account-forgot", onclick: () => { typedEmail = email.value; mode = "reset"; draw(); } }, "忘记密码") : null,
      h("button", { class: "btn btn-ghost account-browser", onclick: () => void (async () => {
        try {
          await commands.account_auth_sign_in({ expectedEnvironment: ENVIRONMENT });
          await check();
        } catch (e) {
          message.hidden = false;
          message.textContent = accountSentence(e);
          email.focus();
        }
      })() }, "在浏览器中登录")));
  }

  // No sign-in offered: why, and a way to ask again.
  function drawUnavailable(error: string | null): void {
    root.append(h("div", { class: "account-card account-unavailable" },
      h("h2", {}, "Ostrel 账号"),
      h("p", { class: "account-error", role: "alert" }, error ?? UNAVAILABLE),
      h("button", { class: "btn btn-ghost account-retry", onclick: () => void check() }, "重试")));
  }

  function drawSigningIn(): void {
    root.append(h("div", { class: "account-card" },
      h("h2", {}, mode === "login" ? "正在登录…" : "正在注册…"),
      h("progress", { class: "account-progress" }),
      h("p", { class: "muted" }, "正在连接账号服务。"),
      h("button", { class: "btn btn-ghost account-cancel", onclick: () => {
        flow.cancel();
        // best effort: the flow is cancelled here already; a late answer from the service is ignored.
        void commands.account_auth_cancel_sign_in().catch(() => {});
        draw();
      } }, "取消")));
  }

  function drawProfile(account: Account): void {
    const avatar = h("div", { class: "account-avatar", "aria-label": "头像" }, (account.display_name || account.email).slice(0, 1).toUpperCase());
    const name = h("input", { class: "account-name", value: account.display_name, "aria-label": "昵称" }) as HTMLInputElement;
    const message = h("p", { class: "account-message", role: "status" }, notice ?? "");
    notice = null;
    const say = (text: string) => { message.textContent = text; };
    void auth<{ data_url: string }>("avatar", {}).then((a) => {
      avatar.replaceChildren(h("img", { src: a.data_url, alt: "头像" }));
    }).catch(() => {}); // The avatar is decoration: the card shows the name without it.
    root.append(h("div", { class: "account-card account-profile" },
      avatar,
      h("h2", { class: "account-email-shown" }, account.email),
      h("div", { class: "account-name-row" }, field("昵称", name),
        h("button", { class: "btn btn-ghost account-save-name", onclick: () => void (async () => {
          try {
            const updated = await auth<Account>("nickname", { expected_version: account.version, display_name: name.value.trim() });
            if (updated && typeof updated.version === "number") account = { ...account, ...updated };
            flow.state = { kind: "signed-in", account };
            say("昵称已保存。");
          } catch (e) {
            say(accountSentence(e));
          }
        })() }, "保存")),
      h("button", { class: "btn btn-ghost account-avatar-pick", onclick: () => void (async () => {
        try {
          const picked = await commands.account_avatar_pick();
          if (!picked) return;
          say("正在上传头像…");
          await auth("uploadAvatar", { expected_version: account.version, media_type: picked.media_type, data: picked.data });
          account = { ...account, version: account.version + 1 };
          avatar.replaceChildren(h("img", { src: `data:${picked.media_type};base64,${picked.data}`, alt: "头像" }));
          say("头像已更新。");
        } catch (e) {
          say(accountSentence(e));
        }
      })() }, "更换头像…"),
      h("div", { class: "account-profile-tools" },
        h("button", { class: "btn btn-ghost account-refresh", onclick: () => void (async () => {
          try {
            const me = await accountApi<Account | { account?: Account }>("me", {});
            const fresh = (me as { account?: Account }).account ?? (me as Account);
            if (fresh && typeof fresh.email === "string") {
              account = { ...account, ...fresh };
              flow.state = { kind: "signed-in", account };
              draw();
            } else say("资料已是最新。");
          } catch (e) {
            say(accountSentence(e));
          }
        })() }, "刷新资料"),
        // The account centre is this page: the core says so, and the name field takes focus.
        h("button", { class: "btn btn-ghost account-center", onclick: () => void commands.account_auth_open_profile().catch((e: unknown) => {
          say(accountSentence(e));
          name.focus();
        }) }, "账号中心")),
      message,
      (account.grants ?? []).includes(ADMIN_GRANT)
        ? h("button", { class: "btn account-open-admin", onclick: () => { page = "admin"; draw(); } }, "账号管理")
        : null,
      !offers(surface, "sign-out") ? null : h("button", { class: "btn account-sign-out", onclick: () => void (async () => {
        try {
          await commands.account_auth_sign_out();
          flow.signedOut();
        } catch (e) {
          flow.signedOut(accountSentence(e));
        }
        draw();
      })() }, "退出登录")));
    // Beside the profile: the password and the address.
    root.append(h("div", { class: "account-card account-security-card" },
      securitySection({
        account: () => account,
        passwordChanged: (address) => {
          // The desktop ended the session; what was remembered of it is gone.
          typedEmail = address;
          mode = "login";
          notice = "密码已修改，这台电脑已退出登录。请用新密码登录。";
          flow.signedOut();
          draw();
        },
        emailChanged: async (said) => {
          notice = said;
          await check();
        },
      })));
  }

  function drawAdmin(): void {
    root.append(h("div", { class: "account-admin-page" },
      h("button", { class: "btn btn-ghost account-close-admin", onclick: () => { page = "profile"; draw(); } }, "‹ 返回个人资料"),
      adminCard()));
  }

  function draw(): void {
    clear(root);
    const s = flow.state;
    set(s.kind);
    if (s.kind === "loading") root.append(h("p", { class: "muted" }, "正在读取账号状态…"));
    else if (s.kind === "signed-out" && !offers(surface, "sign-in")) drawUnavailable(s.error);
    else if (s.kind === "signed-out" && mode === "reset") root.append(resetCard({ back: (said, address) => { mode = "login"; typedEmail = address; notice = said; flow.signedOut(); draw(); } }, typedEmail));
    else if (s.kind === "signed-out") drawForm(s.error);
    else if (s.kind === "signing-in") drawSigningIn();
    else if (page === "admin" && (s.account.grants ?? []).includes(ADMIN_GRANT)) drawAdmin();
    else drawProfile(s.account);
  }

  draw();
  void check();
  return { shown: () => { if (flow.state.kind === "signed-in") void check(); } };
}

export function installAccount(): void {
  registerWorkspace("account", mountAccount);
}
