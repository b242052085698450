// What the agent's page-side commands carry.

export interface DirectoryGrant {
  scopeRef: string;
  conversationId: string;
  canonicalRoot: string;
  mode: "read" | "readWrite";
  grantedAt: number;
}

export interface RecentDirectory {
  path: string;
  name: string;
  lastUsedAt: number;
  mode: "read" | "readWrite";
}

export interface AttachmentStage {
  sourceRef: string;
  name?: string;
  [key: string]: unknown;
}

export interface JobRecord {
  jobId: string;
  state: string;
  text: string;
  revision: number;
}

export interface QuickDocument {
  version: 2;
  commands: { id: string; title: string; prompt: string; iconRef: string | null; preset?: boolean }[];
  deletedPresetIds: string[];
  presetsInitialized: boolean;
}
