// 管理, for an account whose grants include "internal.access": users found
// by words and status, a user's details with their avatar, status and
// groups; groups listed, created, renamed, switched on and off, and their
// members. Every change names the version it was made on; one refused as
// stale says so, the record is read again and the change can be made anew.
import { h } from "../dom";
import { accountApi, auth } from "./account-auth";
import { accountCode, accountSentence } from "./account-errors";

export const ADMIN_GRANT = "internal.access";
export const GRANTS = [
  ["gray.access", "灰度功能"],
  ["internal.access", "内部权限（含管理）"],
] as const;

const grantName = (grant: string): string => GRANTS.find(([k]) => k === grant)?.[1] ?? grant;

const STATUS_NAMES: Record<string, string> = { active: "正常", suspended: "已停用", closed: "已注销" };

export interface AdminUser {
  id: string;
  email: string;
  display_name: string;
  status: string;
  version: number;
  grants?: string[];
  avatar_asset_id?: string | null;
  groups?: { id: string; display_name: string }[];
}

export interface AdminGroup {
  id: string;
  display_name: string;
  grants: string[];
  active: boolean;
  version: number;
  member_count?: number;
}

const STALE = new Set(["version_conflict", "conflict"]);
export const isStale = (error: unknown): boolean => STALE.has(accountCode(error));

const usersOf = (reply: unknown): AdminUser[] => ((reply as { users?: AdminUser[] })?.users ?? []);
const groupsOf = (reply: unknown): AdminGroup[] => ((reply as { groups?: AdminGroup[] })?.groups ?? []);

function field(label: string, control: HTMLElement): HTMLElement {
  return h("label", { class: "account-field" }, h("span", {}, label), control);
}

export function adminCard(): HTMLElement {
  const card = h("div", { class: "account-card account-admin", "data-tab": "users" });
  const message = h("p", { class: "account-admin-message", role: "status" });
  const say = (text: string) => void (message.textContent = text);
  const body = h("div", { class: "account-admin-body" });
  let tab: "users" | "groups" = "users";
  const tabs = h("div", { class: "account-tabs", role: "tablist" });

  function drawTabs(): void {
    tabs.replaceChildren(
      h("button", { class: `account-tab${tab === "users" ? " current" : ""}`, "data-admin-tab": "users", onclick: () => { tab = "users"; void show(); } }, "用户"),
      h("button", { class: `account-tab${tab === "groups" ? " current" : ""}`, "data-admin-tab": "groups", onclick: () => { tab = "groups"; void show(); } }, "用户组"));
    card.dataset.tab = tab;
  }

  // A change refused as stale: the sentence, then the record read again.
  async function changed(error: unknown, reload: () => Promise<void>): Promise<void> {
    const sentence = accountSentence(error);
    if (isStale(error)) {
      card.dataset.conflict = "1";
      // best effort: the card is marked stale and the sentence below says why; a failed reload keeps the old card.
      await reload().catch(() => {});
    }
    say(sentence);
  }

  // ---- users ---------------------------------------------------------------
  const query = h("input", { class: "account-admin-query", type: "search", placeholder: "按邮箱或昵称查找", "aria-label": "查找用户" }) as HTMLInputElement;
  const status = h("select", { class: "account-admin-status", "aria-label": "状态" },
    h("option", { value: "" }, "全部状态"),
    ...Object.entries(STATUS_NAMES).map(([value, name]) => h("option", { value }, name))) as HTMLSelectElement;
  query.addEventListener("keydown", (e) => { if (e.key === "Enter") void listUsers(); });
  status.addEventListener("change", () => void listUsers());

  async function listUsers(): Promise<void> {
    body.dataset.view = "users";
    const list = h("div", { class: "account-admin-list account-admin-users", role: "list", "data-loading": "1" });
    body.replaceChildren(h("div", { class: "account-admin-bar" }, query, status), list);
    const params: Record<string, unknown> = { limit: 50 };
    if (query.value.trim()) params.q = query.value.trim();
    if (status.value) params.status = status.value;
    try {
      const users = usersOf(await accountApi("listUsers", params));
      list.replaceChildren(...(users.length === 0 ? [h("p", { class: "muted" }, "没有符合条件的用户。")] : users.map((u) =>
        h("button", { class: "account-admin-row account-admin-user", role: "listitem", "data-email": u.email, "data-status": u.status, onclick: () => void userDetails(u.id) },
          h("span", { class: "account-admin-name" }, u.display_name ? `${u.display_name}（${u.email}）` : u.email),
          h("span", { class: `account-admin-badge status-${u.status}` }, STATUS_NAMES[u.status] ?? u.status)))));
    } catch (e) {
      list.replaceChildren();
      say(accountSentence(e));
    }
    delete list.dataset.loading;
  }

  async function userDetails(id: string): Promise<void> {
    let user: AdminUser;
    let groups: AdminGroup[];
    let member: AdminGroup[];
    try {
      user = (await accountApi<{ user: AdminUser }>("getUser", { user_id: id })).user;
      // With their versions as read now: a change names the version it was made on.
      [groups, member] = await Promise.all([
        accountApi("listGroups", { exclude_user_id: id, limit: 100 }).then(groupsOf),
        accountApi("listGroups", { user_id: id, limit: 100 }).then(groupsOf),
      ]);
    } catch (e) {
      return say(accountSentence(e));
    }
    body.dataset.view = "user";
    const reload = () => userDetails(id);
    const avatar = h("div", { class: "account-avatar account-admin-avatar", "aria-label": "头像" }, (user.display_name || user.email).slice(0, 1).toUpperCase());
    if (user.avatar_asset_id) {
      void auth<{ data_url: string }>("adminAvatar", { user_id: user.id, asset_id: user.avatar_asset_id })
        .then((a) => avatar.replaceChildren(h("img", { src: a.data_url, alt: "头像" })))
        .catch((e: unknown) => say(accountSentence(e)));
    }
    const next = user.status === "suspended" ? "active" : "suspended";
    const pick = h("select", { class: "account-admin-group-pick", "aria-label": "加入的用户组" },
      ...groups.map((g) => h("option", { value: g.id }, g.display_name))) as HTMLSelectElement;
    // Membership is the group's: it names the group's version.
    const membership = async (group: AdminGroup, present: boolean) => {
      try {
        await accountApi("setMembership", { group_id: group.id, user_id: user.id, present, expected_version: group.version, command_id: crypto.randomUUID() });
        await reload();
        say(present ? "已加入用户组。" : "已移出用户组。");
      } catch (e) {
        await changed(e, reload);
      }
    };
    body.replaceChildren(h("div", { class: "account-admin-details account-admin-user-details", "data-email": user.email, "data-status": user.status, "data-version": String(user.version) },
      h("button", { class: "btn btn-ghost account-admin-back", onclick: () => void listUsers() }, "‹ 用户列表"),
      h("div", { class: "account-admin-head" }, avatar, h("div", {},
        h("h3", {}, user.display_name || user.email),
        h("p", { class: "muted" }, user.email),
        h("p", { class: "account-admin-user-status" }, `状态：${STATUS_NAMES[user.status] ?? user.status}`),
        (user.grants ?? []).length ? h("p", { class: "muted" }, `权限：${(user.grants ?? []).map(grantName).join("、")}`) : null)),
      user.status === "closed" ? null : h("button", { class: `btn account-admin-set-status${next === "suspended" ? " danger" : ""}`, "data-next": next, onclick: () => void (async () => {
        try {
          await accountApi("setUserStatus", { user_id: user.id, status: next, expected_version: user.version, command_id: crypto.randomUUID() });
          await reload();
          say(next === "suspended" ? "已停用这个用户。" : "已恢复这个用户。");
        } catch (e) {
          await changed(e, reload);
        }
      })() }, next === "suspended" ? "停用" : "恢复"),
      h("h4", {}, "所在用户组"),
      h("div", { class: "account-admin-list account-admin-user-groups" },
        ...(member.length === 0 ? [h("p", { class: "muted" }, "还没有加入用户组。")] : member.map((g) =>
          h("div", { class: "account-admin-row", "data-group": g.display_name },
            h("span", {}, g.display_name),
            h("button", { class: "btn btn-ghost account-admin-leave", onclick: () => void membership(g, false) }, "移出"))))),
      groups.length === 0 ? null : h("div", { class: "account-code-row" }, field("加入用户组", pick),
        h("button", { class: "btn account-admin-join", onclick: () => {
          const chosen = groups.find((g) => g.id === pick.value);
          if (chosen) void membership(chosen, true);
        } }, "加入"))));
  }

  // ---- groups ----------------------------------------------------------------
  async function listGroups(): Promise<void> {
    body.dataset.view = "groups";
    const list = h("div", { class: "account-admin-list account-admin-groups", role: "list" });
    const name = h("input", { class: "account-admin-new-group", placeholder: "新用户组的名称", "aria-label": "新用户组的名称", maxlength: "120" }) as HTMLInputElement;
    const boxes = GRANTS.map(([grant, label]) => {
      const box = h("input", { type: "checkbox", class: "account-admin-grant", value: grant }) as HTMLInputElement;
      return { box, node: h("label", { class: "account-check" }, box, label) };
    });
    const create = h("button", { class: "btn account-admin-create-group", onclick: () => void (async () => {
      const grants = boxes.filter((b) => b.box.checked).map((b) => b.box.value);
      if (!name.value.trim()) return say("请填写用户组的名称。");
      if (grants.length === 0) return say("请至少选择一项权限。");
      try {
        await accountApi("createGroup", { display_name: name.value.trim(), grants, command_id: crypto.randomUUID() });
        say(`已创建用户组“${name.value.trim()}”。`);
        await listGroups();
      } catch (e) {
        say(accountSentence(e));
      }
    })() }, "创建用户组");
    body.replaceChildren(
      h("div", { class: "account-admin-create" }, field("名称", name), h("div", { class: "account-admin-grants" }, ...boxes.map((b) => b.node)), create),
      list);
    try {
      const groups = groupsOf(await accountApi("listGroups", { limit: 100 }));
      list.replaceChildren(...(groups.length === 0 ? [h("p", { class: "muted" }, "还没有用户组。")] : groups.map((g) =>
        h("button", { class: "account-admin-row account-admin-group", role: "listitem", "data-group": g.display_name, onclick: () => void groupDetails(g.id) },
          h("span", { class: "account-admin-name" }, g.display_name),
          h("span", { class: "account-admin-badge" }, `${g.active ? "启用" : "停用"} · ${g.member_count ?? 0} 人`)))));
    } catch (e) {
      say(accountSentence(e));
    }
  }

  async function groupDetails(id: string): Promise<void> {
    let group: AdminGroup;
    let members: AdminUser[];
    try {
      const reply = await accountApi<{ group: AdminGroup; members?: AdminUser[] }>("getGroup", { group_id: id });
      group = reply.group;
      members = reply.members ?? usersOf(await accountApi("listUsers", { group_id: id, limit: 100 }));
    } catch (e) {
      return say(accountSentence(e));
    }
    body.dataset.view = "group";
    const reload = () => groupDetails(id);
    const name = h("input", { class: "account-admin-group-name", value: group.display_name, "aria-label": "用户组名称", maxlength: "120" }) as HTMLInputElement;
    const update = async (change: Record<string, unknown>, done: string) => {
      try {
        await accountApi("updateGroup", { group_id: group.id, expected_version: group.version, command_id: crypto.randomUUID(), ...change });
        await reload();
        say(done);
      } catch (e) {
        await changed(e, reload);
      }
    };
    body.replaceChildren(h("div", { class: "account-admin-details account-admin-group-details", "data-group": group.display_name, "data-version": String(group.version), "data-active": String(group.active) },
      h("button", { class: "btn btn-ghost account-admin-back", onclick: () => void listGroups() }, "‹ 用户组列表"),
      h("h3", {}, group.display_name),
      h("p", { class: "muted" }, `权限：${group.grants.map(grantName).join("、")} · ${group.active ? "启用" : "停用"}`),
      h("div", { class: "account-name-row" }, field("名称", name),
        h("button", { class: "btn account-admin-rename", onclick: () => void (name.value.trim() ? update({ display_name: name.value.trim() }, "名称已保存。") : say("请填写用户组的名称。")) }, "保存名称")),
      h("button", { class: "btn account-admin-toggle-group", onclick: () => void update({ active: !group.active }, group.active ? "已停用这个用户组。" : "已启用这个用户组。") }, group.active ? "停用用户组" : "启用用户组"),
      h("h4", {}, `成员（${members.length}）`),
      h("div", { class: "account-admin-list account-admin-members" },
        ...(members.length === 0 ? [h("p", { class: "muted" }, "还没有成员。可以在用户详情中把用户加入这个组。")] : members.map((m) =>
          h("div", { class: "account-admin-row", "data-email": m.email },
            h("span", {}, m.display_name ? `${m.display_name}（${m.email}）` : m.email),
            h("button", { class: "btn btn-ghost account-admin-remove-member", onclick: () => void (async () => {
              try {
                await accountApi("setMembership", { group_id: group.id, user_id: m.id, present: false, expected_version: group.version, command_id: crypto.randomUUID() });
                await reload();
                say("已移出用户组。");
              } catch (e) {
                await changed(e, reload);
              }
            })() }, "移出")))))));
  }

  function show(): Promise<void> {
    drawTabs();
    say("");
    delete card.dataset.conflict;
    return tab === "users" ? listUsers() : listGroups();
  }

  card.append(h("h2", {}, "账号管理"), tabs, message, body);
  void show();
  return card;
}
