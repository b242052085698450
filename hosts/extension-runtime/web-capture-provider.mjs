// The web clipper's settings, kept in "web-clipper-settings.json" in the
// host's data folder: the vault a clip is saved to by default (its registry
// key), remembered across runs. "capture.read" answers them, "capture.commit"
// replaces them (the host answers a repeated key with the first answer),
// "capture.cleanup" forgets them. Only the active web clipper application
// reads or writes them. The file is replaced whole through a flushed
// temporary, so an interrupted save leaves the earlier settings.
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';

const FILE = 'web-clipper-settings.json';
const RECENT_ID_MAX = 256;

export class CaptureError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const EMPTY = Object.freeze({ targetRecentId: null });

function valid(settings) {
  if (!settings || typeof settings !== 'object' || Array.isArray(settings)) return false;
  const target = settings.targetRecentId;
  return target === null || (typeof target === 'string' && target.length > 0 && target.length <= RECENT_ID_MAX);
}

// Replaces a file whole through a flushed temporary, then flushes its folder.
export function durableWrite(dir, name, text) {
  const temp = join(dir, `.${name}.${process.pid}.tmp`);
  const fd = openSync(temp, 'w', 0o600);
  try {
    writeSync(fd, text);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(temp, join(dir, name));
  const folder = openSync(dir, 'r');
  try {
    fsyncSync(folder);
  } finally {
    closeSync(folder);
  }
}

export function createWebCapture(dataDir, isActive) {
  function read() {
    try {
      const value = JSON.parse(readFileSync(join(dataDir, FILE), 'utf8'));
      if (valid(value)) return { targetRecentId: value.targetRecentId };
    } catch {
      // none saved yet, or unreadable: the defaults
    }
    return { ...EMPTY };
  }

  const requireActive = () => {
    if (!isActive()) throw new CaptureError('web_clipper_inactive');
  };

  return {
    'capture.read': () => {
      requireActive();
      return { settings: read() };
    },
    'capture.commit': (input) => {
      requireActive();
      const settings = input && input.settings;
      if (!valid(settings)) throw new CaptureError('web_clipper_settings_invalid');
      const next = { targetRecentId: settings.targetRecentId };
      durableWrite(dataDir, FILE, JSON.stringify(next));
      return { settings: next };
    },
    'capture.cleanup': () => {
      requireActive();
      rmSync(join(dataDir, FILE), { force: true });
      return { settings: { ...EMPTY } };
    },
  };
}
