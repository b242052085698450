// The profile's 安全 section: changing the password (the session on this
// computer ends, the person signs in with the new one) and changing the
// e-mail address with a code to each address, completed at once, or
// settled through the operation's status and a reconcile when the
// completion's answer never came. A verified change survives a reload.
import { h } from "../dom";
import { auth } from "./account-auth";
import { accountCode, accountSentence } from "./account-errors";
import type { Account } from "./account-flow";
import { flowSpent, forgetFlow, keepFlow, outcomeUnknown, pendingFlow, statusOf, type PendingFlow, type VerifiedReply } from "./credential-flow";

export interface SecurityHost {
  account: () => Account;
  // The password changed: the desktop ended the session; back to sign-in.
  passwordChanged: (email: string) => void;
  // The address changed: the profile is read again and says `notice`.
  emailChanged: (notice: string) => Promise<void>;
}

function field(label: string, input: HTMLInputElement): HTMLElement {
  return h("label", { class: "account-field" }, h("span", {}, label), input);
}

const input = (cls: string, attrs: Record<string, string> = {}) => h("input", { class: cls, ...attrs }) as HTMLInputElement;

function passwordForm(host: SecurityHost): HTMLElement {
  const old = input("account-old-password", { type: "password", autocomplete: "current-password", "aria-label": "当前密码" });
  const fresh = input("account-new-password", { type: "password", autocomplete: "new-password", "aria-label": "新密码" });
  const again = input("account-new-password-again", { type: "password", autocomplete: "new-password", "aria-label": "再次输入新密码" });
  const message = h("p", { class: "account-security-message account-password-message", role: "status" });
  const button = h("button", { class: "btn account-change-password" }, "修改密码") as HTMLButtonElement;
  button.addEventListener("click", () => void (async () => {
    if (!old.value || !fresh.value) return void (message.textContent = "请填写当前密码和新密码。");
    if (fresh.value !== again.value) return void (message.textContent = "两次输入的新密码不一样。请重新输入。");
    button.disabled = true;
    message.textContent = "正在修改密码…";
    try {
      await auth("password", { old_password: old.value, password: fresh.value });
      host.passwordChanged(host.account().email);
    } catch (e) {
      message.textContent = accountSentence(e);
      button.disabled = false;
    } finally {
      old.value = fresh.value = again.value = "";
    }
  })());
  return h("div", { class: "account-section account-password-section" },
    h("h3", {}, "修改密码"),
    h("p", { class: "muted" }, "修改后这台电脑会退出登录，请用新密码重新登录。保存的密码也会删除。"),
    field("当前密码", old), field("新密码", fresh), field("再次输入新密码", again),
    button, message);
}

function emailForm(host: SecurityHost): HTMLElement {
  const box = h("div", { class: "account-section account-email-section", "data-stage": "codes" });
  const message = h("p", { class: "account-security-message account-email-message", role: "status" });
  const say = (text: string) => void (message.textContent = text);

  // Sends the completion (or, the outcome unknown, the reconcile) and
  // settles the flow by the answer.
  async function finish(flow: PendingFlow, operation: "emailComplete" | "emailReconcile"): Promise<void> {
    box.dataset.stage = "completing";
    say(operation === "emailComplete" ? "正在修改邮箱…" : "正在核对并完成修改…");
    try {
      await auth(operation, { flow_handle: flow.flowHandle });
      forgetFlow("email_update");
      box.dataset.stage = "done";
      await host.emailChanged(`邮箱已改为 ${flow.email}。`);
    } catch (e) {
      const code = accountCode(e);
      if (outcomeUnknown(code)) {
        keepFlow({ ...flow, stage: "unknown" });
        await status({ ...flow, stage: "unknown" });
      } else {
        if (flowSpent(code)) forgetFlow("email_update");
        box.dataset.stage = flowSpent(code) ? "codes" : "verified";
        say(accountSentence(e));
        draw();
      }
    }
  }

  // Asks the service how the operation stands and offers what is left.
  async function status(flow: PendingFlow): Promise<void> {
    box.dataset.stage = "checking";
    say("正在查询修改的进度…");
    try {
      const reply = await auth("operationStatus", { flow_handle: flow.flowHandle });
      const state = statusOf(reply);
      if (state === "completed") {
        forgetFlow("email_update");
        box.dataset.stage = "done";
        await host.emailChanged(`邮箱已改为 ${flow.email}。`);
        return;
      }
      if (state === "failed") {
        forgetFlow("email_update");
        box.dataset.stage = "codes";
        say("这次修改没有完成，已经失效。请重新获取验证码再试。");
        draw();
        return;
      }
      box.dataset.stage = flow.stage;
      say(flow.stage === "unknown" ? "没有收到修改的结果，账号服务显示还没有完成。请点“核对并完成”。" : `修改为 ${flow.email} 的请求已验证，等待完成。`);
    } catch (e) {
      const code = accountCode(e);
      if (flowSpent(code)) {
        forgetFlow("email_update");
        box.dataset.stage = "codes";
      } else box.dataset.stage = flow.stage;
      say(accountSentence(e));
    }
    draw();
  }

  function draw(): void {
    const flow = pendingFlow("email_update");
    box.replaceChildren(h("h3", {}, "修改邮箱"));
    if (flow) {
      box.append(
        h("p", { class: "account-email-pending" }, flow.stage === "unknown" ? `改为 ${flow.email} 的修改结果未知。` : `改为 ${flow.email} 的修改已验证，等待完成。`),
        h("div", { class: "account-security-buttons" },
          flow.stage === "unknown"
            ? h("button", { class: "btn account-email-reconcile", onclick: () => void finish(flow, "emailReconcile") }, "核对并完成")
            : h("button", { class: "btn account-email-complete", onclick: () => void finish(flow, "emailComplete") }, "完成修改"),
          h("button", { class: "btn btn-ghost account-email-status", onclick: () => void status(flow) }, "查询进度"),
          h("button", { class: "btn btn-ghost account-email-abandon", onclick: () => { forgetFlow("email_update"); box.dataset.stage = "codes"; say("已放弃这次修改。"); draw(); } }, "放弃")),
        message);
      return;
    }
    const fresh = input("account-new-email", { type: "email", "aria-label": "新邮箱", placeholder: "new@example.com" });
    const oldCode = input("account-old-code", { inputmode: "numeric", autocomplete: "one-time-code", "aria-label": "当前邮箱的验证码" });
    const newCode = input("account-new-code", { inputmode: "numeric", autocomplete: "one-time-code", "aria-label": "新邮箱的验证码" });
    const send = (newTarget: boolean) => async () => {
      const address = fresh.value.trim();
      if (!address) return say("请先填写新邮箱。");
      try {
        await auth("emailCode", { new_email: address, new_target: newTarget });
        say(newTarget ? `验证码已发送到 ${address}。` : `验证码已发送到 ${host.account().email}。`);
      } catch (e) {
        say(accountSentence(e));
      }
    };
    const change = h("button", { class: "btn account-change-email" }, "验证并修改邮箱") as HTMLButtonElement;
    change.addEventListener("click", () => void (async () => {
      const address = fresh.value.trim();
      if (!address || !oldCode.value.trim() || !newCode.value.trim()) return say("请填写新邮箱和两个验证码。");
      change.disabled = true;
      say("正在验证…");
      let verified: VerifiedReply;
      try {
        verified = await auth<VerifiedReply>("emailVerify", { new_email: address, old_code: oldCode.value.trim(), new_code: newCode.value.trim() });
      } catch (e) {
        change.disabled = false;
        return say(accountSentence(e));
      }
      const flow: PendingFlow = { kind: "email_update", flowHandle: verified.flow_handle, email: address, expiresAt: verified.expires_at ?? null, stage: "verified" };
      keepFlow(flow);
      await finish(flow, "emailComplete");
    })());
    box.append(
      h("p", { class: "muted" }, `当前邮箱：${host.account().email}。需要分别填写发到当前邮箱和新邮箱的验证码。`),
      field("新邮箱", fresh),
      h("div", { class: "account-code-row" }, field("当前邮箱的验证码", oldCode), h("button", { class: "btn btn-ghost account-send-old-code", onclick: () => void send(false)() }, "发送到当前邮箱")),
      h("div", { class: "account-code-row" }, field("新邮箱的验证码", newCode), h("button", { class: "btn btn-ghost account-send-new-code", onclick: () => void send(true)() }, "发送到新邮箱")),
      change, message);
  }

  draw();
  // A change verified before the page loaded again: where does it stand?
  const waiting = pendingFlow("email_update");
  if (waiting) void status(waiting);
  return box;
}

export function securitySection(host: SecurityHost): HTMLElement {
  return h("div", { class: "account-security" }, passwordForm(host), emailForm(host));
}
