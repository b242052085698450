// The agent host as the UI reaches it: one agent_rpc command with a
// method and an input, the directory and attachment commands beside it, and
// the host's events under "runvale:event", handed to whoever subscribed.
import { CommandError, on } from "../bridge";
import { commands } from "../commands";
import { attachmentSegments } from "./attachment-segments";
import type { AttachmentStage, DirectoryGrant } from "../wire/agent";

export function agentRpc<T>(method: string, input: Record<string, unknown>): Promise<T> {
  return commands.agent_rpc<T>({ method, input });
}

export function commandId(): string {
  return crypto.randomUUID();
}

export interface ConversationRecord {
  conversationId: string;
  title: string;
  revision: string;
  updatedAt: number;
  // "chat", or "translate" and "explain" for a selection's side turn.
  kind?: string;
  parentConversationId?: string | null;
}

export interface ServiceConfiguration {
  serviceConfigId: string;
  modelServiceId: string;
  serviceRevision: string;
  enabled: boolean;
}

export interface ModelProfile {
  profileId: string;
  serviceConfigId: string;
  modelId: string;
  mode: string;
  revision: string;
  lifecycle: "active" | "disabled" | "tombstoned";
}

export interface ContextCandidate {
  candidateId: string;
  handleRef: string;
  title: string;
  kind: string;
  [key: string]: unknown;
}

export interface ContextRecord {
  conversationId: string;
  revision: string;
  associations: ContextCandidate[];
  workingScope: { kind: string; candidate?: ContextCandidate };
}

// The host's event envelope as the desktop emits it.
export interface HostEvent {
  subscriptionId: string;
  kind: "live" | "durable" | "snapshot" | "conversationMetadataChanged";
  [key: string]: unknown;
}

type Listener = (event: HostEvent) => void;

// Events reach the page before the reply that named their subscription can
// be read (the snapshot, and the answer so far of a run still streaming,
// follow the subscribe reply at once), so while a subscribe is under way
// events of a subscription nobody claimed yet are held, however many that
// answer took. At other times they belong to no view here (one let go, or
// the page before it was loaded again) and are dropped.
const HELD_LIMIT = 65_536;

class HostEventRouter {
  private readonly listeners = new Map<string, Listener>();
  private readonly held: HostEvent[] = [];
  private subscribing = 0;
  private listening = false;

  deliver(event: HostEvent): void {
    if (!event || typeof event.subscriptionId !== "string") return;
    const listener = this.listeners.get(event.subscriptionId);
    if (listener) {
      listener(event);
      return;
    }
    if (this.subscribing === 0) return;
    this.held.push(event);
    if (this.held.length > HELD_LIMIT) this.held.shift();
  }

  claim(subscriptionId: string, listener: Listener): () => void {
    this.listeners.set(subscriptionId, listener);
    for (let i = 0; i < this.held.length; ) {
      if (this.held[i]!.subscriptionId === subscriptionId) listener(this.held.splice(i, 1)[0]!);
      else i++;
    }
    return () => this.listeners.delete(subscriptionId);
  }

  async subscribeWith(method: string, input: Record<string, unknown>, listener: Listener): Promise<() => void> {
    this.listen();
    this.subscribing += 1;
    try {
      const { subscriptionId } = await agentRpc<{ subscriptionId: string }>(method, input);
      const release = this.claim(subscriptionId, listener);
      return () => {
        release();
        // best effort: the listener is released above, so nothing reaches it; a subscription left at the host only costs it events.
        void agentRpc("unsubscribe", { subscriptionId }).catch(() => {});
      };
    } finally {
      this.subscribing -= 1;
      if (this.subscribing === 0) this.held.length = 0;
    }
  }

  private listen(): void {
    if (this.listening) return;
    this.listening = true;
    on<HostEvent>("runvale:event", (event) => this.deliver(event));
  }
}

// Module-local: the page has one host event channel, so one router; views
// reach it only through subscribe and subscribeConversations below.
const router = new HostEventRouter();

export function deliver(event: HostEvent): void {
  router.deliver(event);
}

export function claim(subscriptionId: string, listener: Listener): () => void {
  return router.claim(subscriptionId, listener);
}

// One conversation's events: its snapshot, then what happens in it.
export function subscribe(conversationId: string, listener: Listener): Promise<() => void> {
  return router.subscribeWith("subscribe", { conversationId }, listener);
}

// The list of conversations: an event each time one is made, renamed, written to or deleted.
export function subscribeConversations(listener: Listener): Promise<() => void> {
  return router.subscribeWith("subscribeConversations", {}, listener);
}

export const directories = {
  select: (conversationId: string, mode: "read" | "readWrite" = "read") =>
    commands.select_agent_directory({ conversationId, mode }),
  approve: (conversationId: string, path: string, mode: "read" | "readWrite" = "read") =>
    commands.approve_agent_directory({ conversationId, path, mode }),
  recent: () => commands.list_recent_agent_directories(),
  forget: (path: string) => commands.forget_recent_agent_directory({ path }),
  grants: (conversationId: string) => agentRpc<{ grants: DirectoryGrant[] }>("listDirectoryGrants", { conversationId }),
  revoke: (conversationId: string, scopeRef: string) => agentRpc<{ revoked: boolean }>("revokeDirectoryGrant", { conversationId, scopeRef }),
  reveal: (conversationId: string, messageId: string, locatorRef: string) =>
    commands.reveal_agent_message_directory({ conversationId, messageId, locatorRef }),
};

export const attachments = {
  select: (conversationId: string) => commands.select_agent_attachment({ conversationId }),
  commit: async (conversationId: string, stage: AttachmentStage) =>
    commands.commit_agent_attachment({ conversationId, sourceRef: stage.sourceRef, segments: await attachmentSegments(conversationId, stage) }),
  discard: (conversationId: string, sourceRef: string) => commands.discard_agent_attachment({ conversationId, sourceRef }),
};

// The model services the agent host knows, with the endpoint each uses.
export const MODEL_SERVICES: { id: string; label: string; endpointPolicyRef: string; address: string; model: string }[] = [
  { id: "deepseek", label: "DeepSeek", endpointPolicyRef: "deepseek-official-v1", address: "https://api.deepseek.com", model: "deepseek-chat" },
  { id: "aliyun", label: "阿里云百炼", endpointPolicyRef: "aliyun-official-v1", address: "https://dashscope.aliyuncs.com", model: "qwen-plus" },
  { id: "openai", label: "OpenAI", endpointPolicyRef: "openai-official-v1", address: "https://api.openai.com", model: "gpt-4o-mini" },
  { id: "openrouter", label: "OpenRouter", endpointPolicyRef: "openrouter-official-v1", address: "https://openrouter.ai", model: "openai/gpt-4o-mini" },
];

export function serviceLabel(modelServiceId: string): string {
  return MODEL_SERVICES.find((s) => s.id === modelServiceId)?.label ?? modelServiceId;
}

// The secret goes to the desktop once and is not kept here; the answer
// names the configuration the agent host made for it.
export function stageServiceKey(modelServiceId: string, secret: string): Promise<Record<string, unknown>> {
  const service = MODEL_SERVICES.find((s) => s.id === modelServiceId);
  return commands.stage_credential({
    secret,
    input: { kind: "service", target: { kind: "create", modelServiceId, endpointPolicyRef: service?.endpointPolicyRef ?? modelServiceId, expectedAbsent: true } },
  });
}

export function credentialPreviews(): Promise<Record<string, string>> {
  return commands.credential_previews();
}

export const DEFAULT_PROFILE_KEY = "ostrel.agent.profile";

// The bare code of a failed command ("not_found", "revision_conflict"…).
export function failureCode(error: unknown): string {
  return error instanceof CommandError ? error.failure.message : String(error);
}
