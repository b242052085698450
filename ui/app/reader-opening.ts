// The ways other areas open a document in the reader, without importing the
// reader's screen (which itself shows conversations, captures and links):
// the reader workspace hands its reader here when it starts. Until then, or
// in a window without a reader, each opens nothing.

export interface ReaderOpening {
  openVault(recentId: string, stableId: string, relPath: string): Promise<boolean>;
  openPath(path: string, page: number | null): Promise<void>;
  openVaultLink(recentId: string, relPath: string, page: number | null): Promise<boolean>;
  openById(stableId: string): Promise<boolean>;
}

// Module-local: set once by the reader workspace; read only through the functions below.
let opening: ReaderOpening | null = null;

export function setReaderOpening(reader: ReaderOpening): void {
  opening = reader;
}

// A document of the open vault, from the tree.
export async function openInReader(recentId: string, stableId: string, relPath: string): Promise<void> {
  await opening?.openVault(recentId, stableId, relPath);
}

// A document a note links to: a file of the computer by its path, or a file
// of the vault (whether the vault holds it); at the page the link names.
export async function openLinkedFile(path: string, page: number | null): Promise<void> {
  await opening?.openPath(path, page);
}
export async function openLinkedVaultFile(recentId: string, relPath: string, page: number | null): Promise<boolean> {
  return (await opening?.openVaultLink(recentId, relPath, page)) ?? false;
}

// A file the reader knows by its stable id (the original of an attachment).
export async function openReaderDocument(stableId: string): Promise<boolean> {
  return (await opening?.openById(stableId)) ?? false;
}
