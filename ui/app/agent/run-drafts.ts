// The run draft a conversation's next message is sent under: the model it
// runs on (made against that model's and its service's revisions as they
// are now), changed in place when the person picks another model, and the
// runtime the agent host will run it on. The message's context is prepared
// against the draft, then sent naming both. A draft the host no longer
// knows (it was started again) or that no longer matches the model is made
// anew, once.
import { agentRpc, commandId, failureCode, type ModelProfile, type ServiceConfiguration } from "./agent-api";

export interface RunDraft {
  draftId: string;
  revision: string;
  conversationId: string;
  modelProfileId: string;
}

export interface RunTarget {
  runtimeProviderId: string;
  modelId: string;
  modelServiceId: string;
}

export interface PreparedSend {
  draftId: string;
  expectedDraftRevision: string;
  contextPrepareId: string;
  candidates: { candidateId: string; title: string; kind: string }[];
}

// Failures after which a fresh draft is worth one more try.
const STALE = new Set(["not_found", "revision_conflict", "service_revision_conflict"]);

export function staleDraft(error: unknown): boolean {
  return STALE.has(failureCode(error));
}

// The revisions a draft is made against, read now.
async function currentRevisions(profileId: string): Promise<{ expectedProfileRevision: string; expectedServiceRevision: string }> {
  const profile = await agentRpc<ModelProfile>("readModelProfile", { profileId });
  const service = await agentRpc<ServiceConfiguration>("readModelServiceConfiguration", { serviceConfigId: profile.serviceConfigId });
  return { expectedProfileRevision: profile.revision, expectedServiceRevision: service.serviceRevision };
}

export class RunDrafts {
  private draft: RunDraft | null = null;
  // Told the runtime and model each new draft resolves to.
  constructor(private readonly resolved: (target: RunTarget | null) => void = () => {}) {}

  forget(): void {
    this.draft = null;
  }

  // The draft for `conversationId` on `profileId`: the one held, changed
  // to that model when another was picked, or a new one.
  async draftFor(conversationId: string, profileId: string): Promise<RunDraft> {
    const held = this.draft;
    if (held && held.conversationId === conversationId && held.modelProfileId === profileId) return held;
    if (held && held.conversationId === conversationId) {
      try {
        const patched = await agentRpc<RunDraft>("patchRunDraft", {
          commandId: commandId(), draftId: held.draftId, expectedRevision: held.revision, modelProfileId: profileId, ...await currentRevisions(profileId),
        });
        return this.take(patched);
      } catch (error) {
        if (!staleDraft(error)) throw error;
      }
    }
    const made = await agentRpc<RunDraft>("prepareRunDraft", {
      commandId: commandId(), conversationId, modelProfileId: profileId, ...await currentRevisions(profileId), selectedSkillRefs: [],
    });
    return this.take(made);
  }

  private take(draft: RunDraft): RunDraft {
    this.draft = draft;
    void agentRpc<RunTarget>("resolveRunTarget", { draftId: draft.draftId, expectedRevision: draft.revision })
      .then((target) => this.resolved(target), () => this.resolved(null));
    return draft;
  }

  // The draft and the message's context made ready, then handed to `send`;
  // a stale draft is made anew and tried once more.
  async send<T>(conversationId: string, profileId: string, prepare: (draft: RunDraft) => Promise<PreparedSend>, send: (prepared: PreparedSend) => Promise<T>): Promise<T> {
    for (let attempt = 0; ; attempt += 1) {
      try {
        const draft = await this.draftFor(conversationId, profileId);
        return await send(await prepare(draft));
      } catch (error) {
        if (attempt > 0 || !staleDraft(error) || !this.draft) throw error;
        this.draft = null;
      }
    }
  }
}

// How the runtime a draft resolved to is named.
export function runtimeLabel(id: string | null | undefined): string {
  return id === "ostrel.agent" ? "Ostrel 智能体" : id ?? "默认";
}
