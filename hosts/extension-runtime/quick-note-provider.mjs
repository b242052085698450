// The runtime's note surface: the 随手记 drafts, each kept while a person
// writes it, in "quick-notes-v1/<noteId>.json" of the host's data folder,
// so a draft outlives a reload or a crash of the window.
//
// "note.open" starts a draft with its first text (or reopens one by its
// id), "note.update"
// replaces its text when the caller names the revision it last saw,
// "note.close" ends it once it was saved into a vault or discarded.
// Drafts never closed are the captures: "capture.list" lists them, newest
// first, "capture.preview" reads one whole, "capture.cleanup" with
// "captureIds" removes those. Every draft is replaced whole through a
// flushed temporary, so an interrupted save leaves the one before.
import { randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { nowIso } from './clock.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { CaptureError, durableWrite } from './web-capture-provider.mjs';

const FOLDER = 'quick-notes-v1';
const TEXT_LIMIT = 65536; // bytes of UTF-8
const NOTE_LIMIT = 200;
const RECENT_ID_MAX = 256;
const PREVIEW_CHARS = 120;
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
// A note as its file keeps it, and the text an update brings.
const STORED_NOTE = recordTable([...required('string', 'text'), ...required('integer', 'revision')]);
const NOTE_TEXT = recordTable(required('string', 'text'));

const object = (input) => (input && typeof input === 'object' && !Array.isArray(input) ? input : null);

function noteId(value) {
  if (typeof value !== 'string' || !ID.test(value)) throw new CaptureError('note_request_invalid');
  return value;
}

function recentIdOf(value) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string' || value.length === 0 || value.length > RECENT_ID_MAX) throw new CaptureError('note_request_invalid');
  return value;
}

function revisionOf(value) {
  if (!Number.isSafeInteger(value) || value < 0) throw new CaptureError('note_request_invalid');
  return value;
}

export function createQuickNotes(dataDir) {
  const dir = join(dataDir, FOLDER);

  function read(id) {
    try {
      const note = JSON.parse(readFileSync(join(dir, `${id}.json`), 'utf8'));
      if (isRecord(STORED_NOTE, note) && note.noteId === id) return note;
    } catch {
      // missing, or a damaged file, which is left for a person to see
    }
    return null;
  }

  function all() {
    let names = [];
    try {
      names = readdirSync(dir);
    } catch {
      return [];
    }
    return names
      .filter((name) => name.endsWith('.json') && ID.test(name.slice(0, -5)))
      .map((name) => read(name.slice(0, -5)))
      .filter(Boolean);
  }

  function write(note) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    durableWrite(dir, `${note.noteId}.json`, JSON.stringify(note));
    return note;
  }

  const existing = (id) => {
    const note = read(noteId(id));
    if (!note) throw new CaptureError('note_not_found');
    return note;
  };

  const shown = (note) => ({
    noteId: note.noteId, recentId: note.recentId ?? null, text: note.text, revision: note.revision,
    openedAt: note.openedAt, updatedAt: note.updatedAt,
  });

  const summary = (note) => {
    const text = note.text.trim();
    return {
      captureId: note.noteId, recentId: note.recentId ?? null, updatedAt: note.updatedAt,
      bytes: Buffer.byteLength(note.text, 'utf8'),
      preview: [...text].slice(0, PREVIEW_CHARS).join('') + ([...text].length > PREVIEW_CHARS ? '…' : ''),
    };
  };

  return {
    'note.open': (raw) => {
      const input = object(raw) ?? {};
      if (input.noteId !== undefined) return { note: shown(existing(input.noteId)) };
      const recentId = recentIdOf(input.recentId);
      const text = input.text ?? '';
      if (typeof text !== 'string') throw new CaptureError('note_request_invalid');
      if (Buffer.byteLength(text, 'utf8') > TEXT_LIMIT) throw new CaptureError('note_too_large');
      if (all().length >= NOTE_LIMIT) throw new CaptureError('note_limit');
      const now = nowIso();
      return { note: shown(write({ noteId: randomUUID(), recentId, text, revision: 0, openedAt: now, updatedAt: now })) };
    },
    'note.update': (raw) => {
      const input = object(raw);
      if (!isRecord(NOTE_TEXT, input)) throw new CaptureError('note_request_invalid');
      const revision = revisionOf(input.revision);
      if (Buffer.byteLength(input.text, 'utf8') > TEXT_LIMIT) throw new CaptureError('note_too_large');
      const note = existing(input.noteId);
      if (note.revision !== revision) throw new CaptureError('note_revision_conflict');
      return { note: shown(write({ ...note, text: input.text, revision: revision + 1, updatedAt: nowIso() })) };
    },
    'note.close': (raw) => {
      const input = object(raw);
      if (!input || (input.disposition !== 'saved' && input.disposition !== 'discarded')) throw new CaptureError('note_request_invalid');
      const note = existing(input.noteId);
      if (input.revision !== undefined && note.revision !== revisionOf(input.revision)) throw new CaptureError('note_revision_conflict');
      rmSync(join(dir, `${note.noteId}.json`), { force: true });
      return { closed: true, noteId: note.noteId, disposition: input.disposition };
    },
    'capture.list': (raw) => {
      const input = object(raw) ?? {};
      const recentId = recentIdOf(input.recentId);
      const notes = all().filter((n) => n.text.trim() !== '' && (recentId === null || n.recentId === recentId));
      notes.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
      return { captures: notes.map(summary) };
    },
    'capture.preview': (raw) => {
      const input = object(raw);
      if (!input) throw new CaptureError('note_request_invalid');
      let note;
      try {
        note = existing(input.captureId);
      } catch (error) {
        throw error.code === 'note_not_found' ? new CaptureError('capture_not_found') : error;
      }
      const text = note.text;
      const firstLine = text.trim().split('\n')[0] ?? '';
      return {
        capture: { ...summary(note), text, title: [...firstLine].slice(0, 60).join(''), lines: text === '' ? 0 : text.split('\n').length, openedAt: note.openedAt },
      };
    },
    // The drafts named; the caller decides which are no longer wanted.
    cleanup: (ids) => {
      if (!Array.isArray(ids) || ids.length === 0 || ids.length > NOTE_LIMIT) throw new CaptureError('note_request_invalid');
      let removed = 0;
      for (const id of new Set(ids.map(noteId))) {
        if (!read(id)) continue;
        rmSync(join(dir, `${id}.json`), { force: true });
        removed += 1;
      }
      return { removed };
    },
  };
}
