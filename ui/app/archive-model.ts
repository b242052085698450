// Pure shapes behind the archive and workbook viewers: the folder tree of a
// ZIP listing (folders the listing only implies included) and the calendar
// text of a workbook's date serial numbers.
import type { ZipEntry } from "./wire/vault";

export interface ZipNode {
  name: string;
  path: string;
  directory: boolean;
  size: number;
  children: ZipNode[];
}

// Folders first, then files, each by name; a file "a/b" makes folder "a".
export function zipTree(entries: ZipEntry[]): ZipNode {
  const root: ZipNode = { name: "", path: "", directory: true, size: 0, children: [] };
  const folders = new Map<string, ZipNode>([["", root]]);
  const folder = (path: string): ZipNode => {
    const known = folders.get(path);
    if (known) return known;
    const cut = path.lastIndexOf("/");
    const parent = folder(cut < 0 ? "" : path.slice(0, cut));
    const node: ZipNode = { name: path.slice(cut + 1), path, directory: true, size: 0, children: [] };
    parent.children.push(node);
    folders.set(path, node);
    return node;
  };
  for (const e of entries) {
    if (e.directory) {
      folder(e.path);
      continue;
    }
    const cut = e.path.lastIndexOf("/");
    folder(cut < 0 ? "" : e.path.slice(0, cut)).children.push({
      name: e.path.slice(cut + 1), path: e.path, directory: false, size: e.size, children: [],
    });
  }
  const sort = (node: ZipNode): void => {
    node.children.sort((a, b) => (a.directory === b.directory ? a.name.localeCompare(b.name) : a.directory ? -1 : 1));
    node.children.forEach(sort);
  };
  sort(root);
  return root;
}

// A serial number of the 1900 date system as "YYYY-MM-DD" with
// " HH:MM:SS" when it has a time of day; ISO text passes unchanged.
export function serialDateText(display: string): string {
  const serial = Number(display);
  if (!Number.isFinite(serial) || display.trim() === "") return display;
  const epoch = Date.UTC(1899, 11, 30);
  const ms = Math.round(serial * 86400000);
  const iso = new Date(epoch + ms).toISOString();
  const day = iso.slice(0, 10);
  const time = iso.slice(11, 19);
  return ms % 86400000 === 0 ? day : `${day} ${time}`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}
