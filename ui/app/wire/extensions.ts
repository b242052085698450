// What the extension mirror commands carry.

export type Mirror = "china" | "overseas";
