// The two flows that change a credential through a proof (the e-mail
// address, a forgotten password), apart from the page: a flow verified by
// its codes waits to be completed; a completion whose answer never came
// leaves its outcome unknown until the operation's status or a reconcile
// settles it. The flow is kept in the page's storage, so a reload finds it
// again; the desktop keeps the proof behind the handle only while it runs,
// so after a restart the flow answers "verification_required" and is
// dropped.

export type FlowKind = "email_update" | "password_reset";

export interface PendingFlow {
  kind: FlowKind;
  flowHandle: string;
  // The address the flow is about: the new address of an e-mail change,
  // the account's address of a reset.
  email: string;
  expiresAt: number | null;
  // "verified": the codes were accepted, completion not yet sent;
  // "unknown": a completion was sent and its answer never came.
  stage: "verified" | "unknown";
}

const KEY = "ostrel.account.pending-flows.v1";

export interface FlowStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function storage(): FlowStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readAll(store: FlowStorage | null): Partial<Record<FlowKind, PendingFlow>> {
  if (!store) return {};
  try {
    const value = JSON.parse(store.getItem(KEY) ?? "{}") as Record<string, unknown>;
    const out: Partial<Record<FlowKind, PendingFlow>> = {};
    for (const kind of ["email_update", "password_reset"] as const) {
      const f = value[kind] as Partial<PendingFlow> | undefined;
      if (f && f.kind === kind && typeof f.flowHandle === "string" && typeof f.email === "string" && (f.stage === "verified" || f.stage === "unknown")) {
        out[kind] = { kind, flowHandle: f.flowHandle, email: f.email, expiresAt: typeof f.expiresAt === "number" ? f.expiresAt : null, stage: f.stage };
      }
    }
    return out;
  } catch {
    return {};
  }
}

export function pendingFlow(kind: FlowKind, store: FlowStorage | null = storage()): PendingFlow | null {
  const flow = readAll(store)[kind];
  if (!flow) return null;
  // Past its time the service no longer takes it.
  if (flow.expiresAt !== null && flow.expiresAt * 1000 <= Date.now()) {
    forgetFlow(kind, store);
    return null;
  }
  return flow;
}

export function keepFlow(flow: PendingFlow, store: FlowStorage | null = storage()): void {
  if (!store) return;
  const all = readAll(store);
  all[flow.kind] = flow;
  try {
    store.setItem(KEY, JSON.stringify(all));
  } catch {
    // storage full or off: the flow lives as long as the page
  }
}

export function forgetFlow(kind: FlowKind, store: FlowStorage | null = storage()): void {
  if (!store) return;
  const all = readAll(store);
  delete all[kind];
  try {
    if (Object.keys(all).length === 0) store.removeItem(KEY);
    else store.setItem(KEY, JSON.stringify(all));
  } catch {
    // nothing kept
  }
}

// Codes after which a completion may or may not have taken effect at the
// service: the request may have left, and no verdict came back.
const UNKNOWN = new Set(["account_service_unavailable", "invalid_account_response", "account_response_too_large"]);

export function outcomeUnknown(code: string): boolean {
  return UNKNOWN.has(code) || /^http_5\d\d$/.test(code);
}

// Codes after which the flow cannot go on: start again from the codes.
const SPENT = new Set(["verification_required", "invalid_proof", "invalid_code"]);

export const flowSpent = (code: string): boolean => SPENT.has(code);

// What the service says of the operation: done, still open, or gone.
export function statusOf(reply: unknown): "completed" | "pending" | "failed" {
  const status = reply && typeof reply === "object" ? (reply as Record<string, unknown>).status : undefined;
  if (status === "completed" || status === "succeeded" || status === "done") return "completed";
  if (status === "failed" || status === "expired" || status === "cancelled") return "failed";
  return "pending";
}

export interface VerifiedReply {
  flow_handle: string;
  operation_id: string | null;
  expires_at: number | null;
}
