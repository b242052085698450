// What the remote package view shows, without the DOM: the rows of the
// manager's offers, the text of a progress event and of a failure code.
import { knownTitle } from "./extension-names";

export interface OfferVersion {
  version: string;
  size?: number;
}

export interface Offer {
  packageId: string;
  title: string;
  versions: OfferVersion[];
  installed: { current: string | null; previous: string | null; staged: string | null };
}

export interface OfferRow {
  packageId: string;
  title: string;
  current: string | null;
  // The newest offered version other than the current one, if any.
  candidate: string | null;
  versions: string[];
  canRollBack: boolean;
}

export interface RemoteProgress {
  packageId: string;
  phase: "catalog" | "downloading" | "verifying" | "committing";
  received?: number;
  total?: number;
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// Offers as the manager answers them; anything malformed is left out.
export function offerRows(raw: unknown): OfferRow[] {
  const packages = (raw as { packages?: unknown } | null)?.packages;
  if (!Array.isArray(packages)) return [];
  const rows: OfferRow[] = [];
  for (const item of packages as Partial<Offer>[]) {
    const packageId = text(item?.packageId);
    if (!packageId) continue;
    const versions = Array.isArray(item.versions)
      ? item.versions.map((v) => text(v?.version)).filter((v): v is string => v !== null)
      : [];
    const current = text(item.installed?.current);
    const others = versions.filter((v) => v !== current);
    rows.push({
      packageId,
      title: knownTitle(packageId) ?? text(item.title) ?? packageId,
      current,
      candidate: others.length > 0 ? others[others.length - 1] : null,
      versions,
      canRollBack: text(item.installed?.previous) !== null,
    });
  }
  return rows;
}

const PHASES: Record<RemoteProgress["phase"], string> = {
  catalog: "读取目录",
  downloading: "下载中",
  verifying: "校验中",
  committing: "安装中",
};

function size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function progressText(event: RemoteProgress): string {
  const phase = PHASES[event.phase] ?? event.phase;
  if (typeof event.received === "number" && typeof event.total === "number" && event.total > 0) {
    const percent = Math.min(100, Math.floor((event.received / event.total) * 100));
    return `${phase} ${percent}%（${size(event.received)} / ${size(event.total)}）`;
  }
  return phase;
}

// A fraction 0..1 for the progress bar, or null while no download runs.
export function progressFraction(event: RemoteProgress): number | null {
  if (typeof event.received !== "number" || typeof event.total !== "number" || event.total <= 0) return null;
  return Math.min(1, event.received / event.total);
}

const FAILURES: Record<string, string> = {
  REMOTE_CANCELLED: "安装已取消",
  REMOTE_ARCHIVE_INTEGRITY: "下载的安装包校验失败",
  REMOTE_ARCHIVE_NOT_FOUND: "镜像上没有这个安装包",
  REMOTE_CATALOG_SIGNATURE_INVALID: "目录签名无效",
  REMOTE_VERSION_UNKNOWN: "目录中没有这个版本",
  REMOTE_DOWNLOAD_FAILED: "下载失败",
  REMOTE_NO_PREVIOUS_VERSION: "没有可回退的版本",
  remote_distribution_unavailable: "此安装已自带全部扩展",
  remote_manager_timeout: "扩展包管理器没有响应",
  remote_selection_invalid: "所选的包或版本无效",
  unauthorized: "此窗口不能管理扩展包",
};

export function failureText(code: string): string {
  return FAILURES[code] ?? `操作失败（${code}）`;
}
