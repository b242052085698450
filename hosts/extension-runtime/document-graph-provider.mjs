// The document graph: the links of a vault's notes, kept as an index the
// UI fills ("surface.observe" with surface "document-graph" and the notes'
// texts in batches), and the neighbourhood of one note read from it: the
// notes it links to, the notes that link to it, and their own links and
// backlinks out to the asked depth.
//
// A link is a [[wiki link]] (its target before "#" or "|") or a Markdown
// link to a relative ".md" path. A path-like target matches the note of
// that path; a bare name matches any note of that name, the one nearest the
// vault's top first. A target that names no note is kept as an unresolved
// node, so the person sees the link they wrote. Code spans and fenced
// blocks hold no links.
//
// The index lives for the life of the host, bounded in vaults and notes; a
// batch that would pass a bound is refused whole.

const VAULTS_MAX = 16;
const NOTES_MAX = 20000;
const LINKS_PER_NOTE_MAX = 2000;
const DEPTH_MAX = 3;
const NODES_MAX = 500;

export class GraphError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const WIKI = /\[\[([^\[\]\n|#]+)(#[^\[\]\n|]*)?(\|[^\[\]\n]*)?\]\]/g;
const MARKDOWN_LINK = /\]\(\s*<?([^)<>\s]+\.md)>?(?:\s+"[^"]*")?\s*\)/gi;

// The text outside fenced blocks and code spans.
function prose(text) {
  const kept = [];
  let fence = null;
  for (const line of text.split('\n')) {
    const opened = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence === null && opened) {
      fence = opened[1];
      continue;
    }
    if (fence !== null) {
      if (opened && opened[1][0] === fence[0] && opened[1].length >= fence.length && line.trim() === opened[1]) fence = null;
      continue;
    }
    kept.push(line.replace(/`[^`\n]*`/g, ''));
  }
  return kept.join('\n');
}

function decoded(target) {
  try {
    return decodeURIComponent(target);
  } catch {
    return target;
  }
}

function parentOf(path) {
  const at = path.lastIndexOf('/');
  return at < 0 ? '' : path.slice(0, at);
}

function normalized(path) {
  const out = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (out.length === 0) return null;
      out.pop();
    } else {
      out.push(part);
    }
  }
  return out.join('/');
}

// The link targets a note's text names, in order, each once.
export function linkTargets(text, fromPath) {
  const body = prose(text);
  const found = [];
  for (const m of body.matchAll(WIKI)) found.push({ kind: 'wiki', target: m[1].trim() });
  for (const m of body.matchAll(MARKDOWN_LINK)) {
    const raw = decoded(m[1]);
    if (/^[a-z][a-z0-9+.-]*:/i.test(raw)) continue;
    const joined = raw.startsWith('/') ? raw.slice(1) : `${parentOf(fromPath)}/${raw}`;
    const path = normalized(joined);
    if (path) found.push({ kind: 'path', target: path });
  }
  const seen = new Set();
  return found.filter((link) => {
    const key = `${link.kind}\u0000${link.target}`;
    if (seen.has(key) || link.target === '') return false;
    seen.add(key);
    return true;
  });
}

const isMarkdown = (path) => /\.md$/i.test(path);
const noteKey = (path) => (isMarkdown(path) ? path.slice(0, -3) : path).toLowerCase();
const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);

export function resolveTarget(link, byKey, byName) {
  const want = noteKey(link.target.replace(/^\/+/, ''));
  const exact = byKey.get(want);
  if (exact) return exact;
  if (link.kind === 'path' || want.includes('/')) return null;
  const named = byName.get(want);
  return named && named.length > 0 ? named[0] : null;
}

function vaultIndex() {
  return { notes: new Map(), resolved: null };
}

// Resolution tables and edges, rebuilt after any change of the notes.
function resolve(index) {
  if (index.resolved) return index.resolved;
  const byKey = new Map();
  const byName = new Map();
  for (const path of index.notes.keys()) {
    byKey.set(noteKey(path), path);
    const name = noteKey(baseName(path));
    if (!byName.has(name)) byName.set(name, []);
    byName.get(name).push(path);
  }
  for (const list of byName.values()) {
    list.sort((x, y) => x.split('/').length - y.split('/').length || (x < y ? -1 : x > y ? 1 : 0));
  }
  const out = new Map(); // path -> [{ to, resolved, label }]
  const into = new Map(); // path -> Set(from)
  for (const [path, links] of index.notes) {
    const edges = [];
    for (const link of links) {
      const to = resolveTarget(link, byKey, byName);
      edges.push(to ? { to, resolved: true } : { to: `unresolved:${link.target}`, resolved: false, label: link.target });
      if (to) {
        if (!into.has(to)) into.set(to, new Set());
        into.get(to).add(path);
      }
    }
    out.set(path, edges);
  }
  index.resolved = { out, into };
  return index.resolved;
}

export function neighbourhood(index, focus, depth) {
  if (!index.notes.has(focus)) throw new GraphError('graph_note_unknown');
  const { out, into } = resolve(index);
  const nodes = new Map([[focus, { id: focus, relPath: focus, distance: 0, resolved: true }]]);
  const edges = new Map();
  let frontier = [focus];
  let truncated = false;
  for (let distance = 1; distance <= depth && frontier.length > 0; distance += 1) {
    const next = [];
    const reach = (id, relPath, resolved, label) => {
      if (nodes.has(id)) return true;
      if (nodes.size >= NODES_MAX) {
        truncated = true;
        return false;
      }
      nodes.set(id, { id, relPath, distance, resolved, ...(label ? { label } : {}) });
      if (resolved) next.push(id);
      return true;
    };
    for (const from of frontier) {
      for (const edge of out.get(from) ?? []) {
        if (reach(edge.to, edge.resolved ? edge.to : null, edge.resolved, edge.label)) {
          edges.set(`${from}\u0000${edge.to}`, { from, to: edge.to });
        }
      }
      for (const source of into.get(from) ?? []) {
        if (reach(source, source, true)) edges.set(`${source}\u0000${from}`, { from: source, to: from });
      }
    }
    frontier = next;
  }
  const links = (out.get(focus) ?? []).map((edge) => edge.to);
  const backlinks = [...(into.get(focus) ?? [])].sort();
  return { focus, depth, links: [...new Set(links)], backlinks, nodes: [...nodes.values()], edges: [...edges.values()], truncated };
}

function requireText(value, code) {
  if (typeof value !== 'string' || value.length === 0 || value.length > 4096) throw new GraphError(code);
  return value;
}

// The graph surface's "surface.observe": { recentId, reset?, notes?:
// [{ relPath, text | null }], focus?, depth? }. Notes given with null text
// leave the index; with `reset` the vault's index starts empty first.
export function createDocumentGraph() {
  const vaults = new Map(); // recentId -> index

  function observe(input) {
    if (!input || typeof input !== 'object') throw new GraphError('graph_input_invalid');
    const recentId = requireText(input.recentId, 'graph_input_invalid');
    const notes = input.notes ?? [];
    if (!Array.isArray(notes)) throw new GraphError('graph_input_invalid');
    for (const note of notes) {
      if (!note || typeof note !== 'object') throw new GraphError('graph_input_invalid');
      requireText(note.relPath, 'graph_input_invalid');
      if (note.text !== null && typeof note.text !== 'string') throw new GraphError('graph_input_invalid');
    }
    let index = vaults.get(recentId);
    if (!index || input.reset === true) {
      if (!vaults.has(recentId) && vaults.size >= VAULTS_MAX) vaults.delete(vaults.keys().next().value);
      index = vaultIndex();
      vaults.set(recentId, index);
    }
    const added = notes.filter((n) => n.text !== null && !index.notes.has(n.relPath)).length;
    if (index.notes.size + added > NOTES_MAX) throw new GraphError('graph_limit');
    for (const note of notes) {
      if (note.text === null) {
        index.notes.delete(note.relPath);
      } else {
        index.notes.set(note.relPath, linkTargets(note.text, note.relPath).slice(0, LINKS_PER_NOTE_MAX));
      }
    }
    if (notes.length > 0) index.resolved = null;
    if (input.focus === undefined || input.focus === null) return { surfaceId: 'document-graph', notes: index.notes.size };
    const focus = requireText(input.focus, 'graph_input_invalid');
    const depth = input.depth ?? 1;
    if (!Number.isSafeInteger(depth) || depth < 1 || depth > DEPTH_MAX) throw new GraphError('graph_input_invalid');
    return { surfaceId: 'document-graph', ...neighbourhood(index, focus, depth) };
  }

  return { observe };
}
