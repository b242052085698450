// 忘记密码, reached from the sign-in form: a code to the address, verified
// with the new password, completed at once; when the completion's answer
// never came, the operation's status says whether it took effect, and a
// reconcile (with the new password typed again after a reload) finishes
// it. A verified reset survives a reload.
import { h } from "../dom";
import { auth } from "./account-auth";
import { accountCode, accountSentence } from "./account-errors";
import { flowSpent, forgetFlow, keepFlow, outcomeUnknown, pendingFlow, statusOf, type PendingFlow, type VerifiedReply } from "./credential-flow";

export interface ResetHost {
  // Back to the sign-in form, with a sentence and the address filled in.
  back: (notice: string | null, email: string) => void;
}

function field(label: string, input: HTMLInputElement): HTMLElement {
  return h("label", { class: "account-field" }, h("span", {}, label), input);
}

export function resetCard(host: ResetHost, typedEmail: string): HTMLElement {
  const card = h("div", { class: "account-card account-reset", "data-stage": "codes" });
  const message = h("p", { class: "account-reset-message", role: "status" });
  const say = (text: string) => void (message.textContent = text);
  // The new password, kept only in this page for a reconcile.
  let chosen = "";

  const done = (email: string) => {
    forgetFlow("password_reset");
    chosen = "";
    host.back("密码已重设。请用新密码登录。", email);
  };

  async function finish(flow: PendingFlow, operation: "resetComplete" | "resetReconcile", password: string): Promise<void> {
    card.dataset.stage = "completing";
    say(operation === "resetComplete" ? "正在重设密码…" : "正在核对并完成重设…");
    try {
      await auth(operation, { flow_handle: flow.flowHandle, password });
      done(flow.email);
    } catch (e) {
      const code = accountCode(e);
      if (outcomeUnknown(code)) {
        keepFlow({ ...flow, stage: "unknown" });
        await status({ ...flow, stage: "unknown" });
        return;
      }
      if (flowSpent(code)) forgetFlow("password_reset");
      say(accountSentence(e));
      draw();
    }
  }

  async function status(flow: PendingFlow): Promise<void> {
    card.dataset.stage = "checking";
    say("正在查询重设的进度…");
    try {
      const state = statusOf(await auth("operationStatus", { flow_handle: flow.flowHandle }));
      if (state === "completed") return done(flow.email);
      if (state === "failed") {
        forgetFlow("password_reset");
        say("这次重设没有完成，已经失效。请重新获取验证码再试。");
      } else {
        say(flow.stage === "unknown" ? "没有收到重设的结果，账号服务显示还没有完成。请点“核对并完成”。" : "验证码已通过，等待设置新密码。");
      }
    } catch (e) {
      if (flowSpent(accountCode(e))) forgetFlow("password_reset");
      say(accountSentence(e));
    }
    draw();
  }

  function draw(): void {
    const flow = pendingFlow("password_reset");
    card.dataset.stage = flow ? flow.stage : "codes";
    card.replaceChildren(h("h2", {}, "重设密码"));
    const cancel = h("button", { class: "btn btn-ghost account-reset-back", onclick: () => host.back(null, flow?.email ?? email.value.trim()) }, "返回登录");
    const email = h("input", { class: "account-reset-email", type: "email", autocomplete: "username", "aria-label": "邮箱", value: flow?.email ?? typedEmail }) as HTMLInputElement;
    const password = h("input", { class: "account-reset-password", type: "password", autocomplete: "new-password", "aria-label": "新密码" }) as HTMLInputElement;
    if (flow) {
      // After a reload the new password is asked for again.
      const needPassword = chosen === "";
      card.append(
        h("p", { class: "account-reset-pending" }, flow.stage === "unknown" ? `${flow.email} 的密码重设结果未知。` : `${flow.email} 的验证码已通过。`),
        ...(needPassword ? [field("新密码", password)] : []),
        h("div", { class: "account-security-buttons" },
          flow.stage === "unknown"
            ? h("button", { class: "btn btn-primary account-reset-reconcile", onclick: () => void finish(flow, "resetReconcile", chosen || password.value) }, "核对并完成")
            : h("button", { class: "btn btn-primary account-reset-complete", onclick: () => void finish(flow, "resetComplete", chosen || password.value) }, "设置新密码"),
          h("button", { class: "btn btn-ghost account-reset-status", onclick: () => void status(flow) }, "查询进度"),
          h("button", { class: "btn btn-ghost account-reset-abandon", onclick: () => { forgetFlow("password_reset"); chosen = ""; say("已放弃这次重设。"); draw(); } }, "放弃")),
        message, cancel);
      return;
    }
    const code = h("input", { class: "account-reset-code", inputmode: "numeric", autocomplete: "one-time-code", "aria-label": "验证码" }) as HTMLInputElement;
    const again = h("input", { class: "account-reset-password-again", type: "password", autocomplete: "new-password", "aria-label": "再次输入新密码" }) as HTMLInputElement;
    const send = h("button", { class: "btn btn-ghost account-reset-send", onclick: () => void (async () => {
      const address = email.value.trim();
      if (!address) return say("请填写邮箱。");
      try {
        await auth("code", { email: address, purpose: "password_reset" });
        say(`验证码已发送到 ${address}，请查看邮箱。`);
      } catch (e) {
        say(accountSentence(e));
      }
    })() }, "发送验证码");
    const submit = h("button", { class: "btn btn-primary account-reset-submit" }, "重设密码") as HTMLButtonElement;
    submit.addEventListener("click", () => void (async () => {
      const address = email.value.trim();
      if (!address || !code.value.trim() || !password.value) return say("请填写邮箱、验证码和新密码。");
      if (password.value !== again.value) return say("两次输入的新密码不一样。请重新输入。");
      submit.disabled = true;
      say("正在验证…");
      let verified: VerifiedReply;
      try {
        verified = await auth<VerifiedReply>("resetVerify", { email: address, code: code.value.trim() });
      } catch (e) {
        submit.disabled = false;
        return say(accountSentence(e));
      }
      chosen = password.value;
      const flow: PendingFlow = { kind: "password_reset", flowHandle: verified.flow_handle, email: address, expiresAt: verified.expires_at ?? null, stage: "verified" };
      keepFlow(flow);
      await finish(flow, "resetComplete", chosen);
    })());
    card.append(
      h("p", { class: "muted" }, "验证码会发到你的邮箱。重设后请用新密码登录；这台电脑上保存的密码会删除。"),
      field("邮箱", email),
      h("div", { class: "account-code-row" }, field("验证码", code), send),
      field("新密码", password), field("再次输入新密码", again),
      submit, message, cancel);
  }

  draw();
  const waiting = pendingFlow("password_reset");
  if (waiting) void status(waiting);
  return card;
}
