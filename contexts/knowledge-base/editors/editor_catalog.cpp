/*
 * Gathers what an editor needs from a whole vault: catalog rows with front matter and tags, full
 * note texts for relations, and hashed relation targets. One breadth-first walk feeds the catalog
 * and relation functions through callbacks; each callback spends a text budget and may stop the
 * walk. Note text is split at its front matter, and only the body is scanned for tags.
 * CatalogIndex keeps the walk's outcome as a map by path, so later changes go through update() and
 * projection() turns the map into the answer. Target observation does not walk: it checks the
 * given paths, sizes them, obtains identities and only then reads.
 */
#include "contexts/knowledge-base/editors/editor_catalog.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/char_class.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::editor_catalog {
namespace {

using Code = StoreErrorCode;

// Only `name` is folded to lower case, so `suffix` must be given in lower case: "A.PDF" matches
// ".pdf", but nothing would match ".PDF". Bytes outside A to Z compare as they are.
bool ends_with_ascii_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const auto tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// With equal sizes the suffix is the whole name, so the suffix test becomes an equality test;
// `word` must be lower case too.
bool equals_ascii_ci(std::string_view name, std::string_view word) {
  return name.size() == word.size() && ends_with_ascii_ci(name, word);
}

// Which folders a walk enters.
bool folder_walked(std::string_view name, bool skip_attachments) {
  // Tests one folder name, not a path. Dot folders are refused here whatever the store's
  // hidden-file setting, and CatalogIndex::update applies the same function to each folder of a
  // changed path, so both ways agree on what belongs to the catalog.
  if (name.starts_with('.') || equals_ascii_ci(name, "node_modules") ||
      equals_ascii_ci(name, "target")) {
    return false;
  }
  return !(skip_attachments && equals_ascii_ci(name, "attachments"));
}

// The note endings are matched with case here, unlike in is_note_file: "a.md" passes and "a.MD"
// does not. `md_only` shuts out ".markdown" only while `include_reading` is off; with both on,
// ".markdown" and the reading formats are accepted as well.
bool catalog_accepts(std::string_view name, bool md_only, bool include_reading) {
  if (name.ends_with(".md")) return true;
  if (md_only && !include_reading) return false;
  if (name.ends_with(".markdown")) return true;
  return include_reading && is_relation_material(name);
}

std::string_view leaf_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

enum class Visit { Next, Stop };

// The breadth-first walk. `on_file` sees each accepted regular file and may
// stop the walk; `on_folder_failure` each folder below the root that could
// not be listed. Answers whether the entry budget stopped it.
StoreResult<bool> walk(DocumentStore& store, const FileFilter& filter, bool skip_attachments,
                       const std::function<Visit(const VaultTreeNode&)>& on_file,
                       const std::function<void()>& on_folder_failure) {
  // The empty string stands for the root and is turned into nullopt for the listing. Folders are
  // taken from the front and added at the back, which makes the order breadth-first.
  std::deque<std::string> folders{std::string()};
  std::uint64_t entries = 0;
  bool root = true;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.front());
    folders.pop_front();
    auto listed = store.list_unobserved(
        folder.empty() ? std::nullopt : std::optional<std::string_view>(folder), filter);
    if (!listed) {
      // Without a root listing there is nothing to answer, so this failure ends the walk; for a
      // deeper folder only that branch is lost.
      if (root) return core::fail(std::move(listed).error());
      on_folder_failure();
      continue;
    }
    root = false;
    for (const auto& node : *listed) {
      // Tested before counting, so a vault of exactly 200,000 entries finishes normally and the
      // next entry is what reports the budget. Links, folders and files all count, even those
      // skipped below.
      if (entries >= kWalkEntryBudget) return true;
      ++entries;
      // Must come before the folder test: a link to a folder could otherwise lead the walk in a
      // circle or out of the vault.
      if (node.symlink) continue;
      if (node.directory) {
        if (folder_walked(node.name, skip_attachments)) folders.push_back(node.rel_path);
        continue;
      }
      // A stop asked for by the callback answers false, as a complete walk does; callers that stop
      // it must keep their own flag, such as `over_text`.
      if (on_file(node) == Visit::Stop) return false;
    }
  }
  return false;
}

// Text bytes of one walk, added without overflow.
struct TextBudget {
  // Stays at or below kWalkTextBudget, which keeps the subtraction in take() from wrapping below
  // zero.
  std::uint64_t used = 0;
  // A refused amount leaves `used` unchanged. With 100 MiB used, 28 MiB more is accepted and fills
  // the budget exactly; one byte beyond that is refused.
  bool take(std::uint64_t bytes) {
    if (bytes > kWalkTextBudget - used) return false;
    used += bytes;
    return true;
  }
};

// Puts breadth-first results into byte order of their paths: the walk meets "z.md" in the root
// before "a/b.md", and the sorted rows have them the other way round.
void sort_by_path(auto& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
}

// Whether the character at `pos` is a tag character, with its length.
bool tag_char(std::string_view line, std::size_t pos, std::size_t& length, bool& numeric) {
  // `length` and `numeric` are set on every call, also when the answer is false. Invalid UTF-8 is
  // never part of a tag, so it ends one.
  const auto d = core::decode_utf8_at(line, pos);
  length = d.length;
  numeric = d.valid && core::is_numeric(d.scalar);
  if (!d.valid) return false;
  return d.scalar == '-' || d.scalar == '/' || d.scalar == '_' || core::is_alphanumeric(d.scalar);
}

// Adds the tags of one line to `tags`. All state is local, so a code span left open hides tags up
// to the end of its line and no further.
void scan_line(std::string_view line, std::set<std::string>& tags) {
  bool in_code = false;
  std::size_t code_run = 0;
  char32_t prev = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto d = core::decode_utf8_at(line, i);
    const char32_t c = d.scalar;
    // Escapes are handled before backticks and "#", so the character after a backslash can neither
    // open code nor start a tag. It still becomes `prev`: in "\##x" the second "#" follows a "#"
    // and starts nothing.
    if (c == '\\') {
      i += d.length;
      if (i < line.size()) {
        const auto next = core::decode_utf8_at(line, i);
        prev = next.scalar;
        i += next.length;
      } else {
        prev = c;
      }
      first = false;
      continue;
    }
    if (c == '`') {
      std::size_t run = 0;
      while (i < line.size() && line[i] == '`') {
        ++run;
        ++i;
      }
      // A span closes only at a run as long as the one that opened it. In "``a`b``" the run of 2
      // opens, the single backtick is content and the last run of 2 closes.
      if (!in_code) {
        in_code = true;
        code_run = run;
      } else if (run == code_run) {
        in_code = false;
      }
      prev = '`';
      first = false;
      continue;
    }
    // A "#" after another "#" or after "/" starts no tag, which keeps out "##x" and link parts
    // such as "page/#top". Other characters before it do not matter: "a#b" holds the tag "b".
    if (c == '#' && !in_code && (first || (prev != '#' && prev != '/'))) {
      std::size_t end = i + 1;
      std::size_t chars = 0;
      bool any_other = false;
      // Starts as "#" so that a lone "#" leaves `prev` at "#", and a second one right behind it is
      // refused.
      char32_t last = '#';
      std::size_t length = 0;
      bool numeric = false;
      while (end < line.size() && tag_char(line, end, length, numeric)) {
        last = core::decode_utf8_at(line, end).scalar;
        ++chars;
        any_other = any_other || !numeric;
        end += length;
      }
      // The limit counts characters, not bytes, and a longer run is dropped whole rather than cut.
      // At least one character must be non-numeric: "#2024" is no tag, while "#2024-q1" is.
      if (chars >= 1 && chars <= kTagMaxChars && any_other) {
        tags.emplace(line.substr(i + 1, end - i - 1));
      }
      // Scanning resumes right behind the tag with its last character as `prev`. So "#a#b" gives
      // "a" and "b", but "#a/#b" gives only "a/", because the second "#" then follows a "/".
      prev = last;
      first = false;
      i = end;
      continue;
    }
    prev = c;
    first = false;
    i += d.length;
  }
}

// The fence a line opens or closes: its character and run, or none.
struct Fence {
  // For a line "````cpp" the mark is a backtick, the run 4 and `rest` "cpp". `rest` is a view into
  // the scanned text, which must outlive the Fence.
  char mark = 0;
  std::size_t run = 0;
  std::string_view rest;
};
// Recognizes a run of three or more backticks or tildes after leading white space. Whether it
// opens or closes a block is decided by inline_tags, which knows the state.
std::optional<Fence> fence_of(std::string_view line) {
  const auto trimmed = core::trim_white_space_start(line);
  if (trimmed.empty() || (trimmed[0] != '`' && trimmed[0] != '~')) return std::nullopt;
  const char mark = trimmed[0];
  std::size_t run = 0;
  while (run < trimmed.size() && trimmed[run] == mark) ++run;
  if (run < 3) return std::nullopt;
  return Fence{mark, run, trimmed.substr(run)};
}

}  // namespace

core::OrderedJson EditorCatalogRow::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["relPath"] = rel_path;
  out["name"] = name;
  // The key is written even without front matter, with a default JSON value, so a note with no
  // front matter differs from one whose front matter is the empty string.
  out["frontmatter"] = frontmatter ? core::OrderedJson(*frontmatter) : core::OrderedJson();
  out["inlineTags"] = inline_tags;
  return out;
}

core::OrderedJson EditorCatalogProjection::to_json() const {
  core::OrderedJson rows = core::OrderedJson::array();
  for (const auto& row : documents) rows.push_back(row.to_json());
  core::OrderedJson out = core::OrderedJson::object();
  out["documents"] = std::move(rows);
  out["scannedDocuments"] = scanned_documents;
  out["unreadableDocuments"] = unreadable_documents;
  out["truncated"] = truncated;
  return out;
}

core::OrderedJson EditorRelationDocuments::to_json() const {
  core::OrderedJson rows = core::OrderedJson::array();
  for (const auto& d : documents) {
    core::OrderedJson row = core::OrderedJson::object();
    row["relPath"] = d.rel_path;
    row["text"] = d.text;
    row["objectRef"] = d.object_ref ? d.object_ref->to_json() : core::OrderedJson();
    row["sourceHash"] = d.source_hash;
    rows.push_back(std::move(row));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["documents"] = std::move(rows);
  out["complete"] = complete;
  out["unreadableDocuments"] = unreadable_documents;
  return out;
}

core::OrderedJson EditorObservedTarget::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["relPath"] = rel_path;
  out["objectRef"] = object_ref.to_json();
  out["sourceHash"] = source_hash;
  return out;
}

core::OrderedJson to_json(const std::vector<EditorObservedTarget>& targets) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& t : targets) out.push_back(t.to_json());
  return out;
}

bool is_note_file(std::string_view name) {
  return ends_with_ascii_ci(name, ".md") || ends_with_ascii_ci(name, ".markdown");
}

bool is_relation_material(std::string_view name) {
  return ends_with_ascii_ci(name, ".pdf") || ends_with_ascii_ci(name, ".docx") ||
         ends_with_ascii_ci(name, ".xlsx") || ends_with_ascii_ci(name, ".pptx");
}

// Both returned views point into `text`, so the caller must keep that text alive while using them.
SplitNote split_front_matter(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos ||
      core::trim_white_space(text.substr(0, first_end)) != "---") {
    return {std::nullopt, text};
  }
  // `start` is the beginning of the line under test, and so ends up at the closing line. For
  // "---\na: 1\n---\nbody" it goes from 4 to 9; the front matter is the 5 bytes from 4, "a: 1\n"
  // with its line break, and the body starts at 13.
  std::size_t start = first_end + 1;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const auto line =
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    // Trimming lets a closing line with a carriage return or spaces match. If it directly follows
    // the first line, the front matter is present but empty.
    if (core::trim_white_space(line) == "---") {
      const auto body =
          end == std::string_view::npos ? text.substr(text.size()) : text.substr(end + 1);
      return {text.substr(first_end + 1, start - first_end - 1), body};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {std::nullopt, text};
}

std::vector<std::string> inline_tags(std::string_view markdown) {
  std::set<std::string> tags;
  // Holds the opening fence while inside a block. One that is never closed hides the tags of all
  // remaining lines.
  std::optional<Fence> open;
  std::size_t start = 0;
  while (start <= markdown.size()) {
    const auto end = markdown.find('\n', start);
    auto line = markdown.substr(
        start, end == std::string_view::npos ? markdown.size() - start : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fence = fence_of(line);
    if (open) {
      // A closing fence needs the same mark, at least the opening length and nothing but white
      // space behind it. Thus "```" does not end a block opened by "````", and "```cpp" inside a
      // block is content.
      if (fence && fence->mark == open->mark && fence->run >= open->run &&
          core::trim_white_space(fence->rest).empty()) {
        open.reset();
      }
    } else if (fence) {
      open = fence;
    } else {
      scan_line(line, tags);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {tags.begin(), tags.end()};
}

// The budget applies to the raw front matter in bytes, and exactly 65,536 still passes. The row
// owns copies of the front matter and tags, so `text` may go away afterwards.
std::optional<EditorCatalogRow> catalog_row(std::string rel_path, std::string name,
                                            std::string_view text) {
  const auto split = split_front_matter(text);
  if (split.front_matter && split.front_matter->size() > kFrontMatterBudget) return std::nullopt;
  EditorCatalogRow row{std::move(rel_path), std::move(name), std::nullopt, inline_tags(split.body)};
  if (split.front_matter) row.frontmatter = std::string(*split.front_matter);
  return row;
}

StoreResult<EditorCatalogProjection> editor_catalog_options(DocumentStore& store, bool md_only,
                                                            bool include_reading) {
  EditorCatalogProjection out;
  TextBudget budget;
  bool over_text = false;
  const FileFilter filter = [&](std::string_view name) {
    return catalog_accepts(name, md_only, include_reading);
  };
  const auto on_file = [&](const VaultTreeNode& node) {
    // Counted before the outcome is known: unreadable notes and the one that breaks the text
    // budget are included. Folder failures raise only the unreadable count.
    ++out.scanned_documents;
    // Reading material gets a row by name alone; it is never opened and takes nothing from the
    // text budget.
    if (include_reading && is_relation_material(node.name)) {
      out.documents.push_back({node.rel_path, node.name, std::nullopt, {}});
      return Visit::Next;
    }
    auto text = store.read_text_at(node.rel_path);
    if (!text) {
      ++out.unreadable_documents;
      return Visit::Next;
    }
    if (!budget.take(text->size())) {
      over_text = true;
      return Visit::Stop;
    }
    auto row = catalog_row(node.rel_path, node.name, *text);
    if (!row) {
      ++out.unreadable_documents;
      return Visit::Next;
    }
    out.documents.push_back(std::move(*row));
    return Visit::Next;
  };
  // `md_only` is also passed as `skip_attachments`, so it narrows both the accepted names and the
  // folders entered.
  const bool over_entries =
      OSTREL_TRY(walk(store, filter, md_only, on_file, [&] { ++out.unreadable_documents; }));
  out.truncated = over_entries || over_text;
  sort_by_path(out.documents);
  return out;
}

StoreResult<EditorRelationDocuments> editor_relation_documents(DocumentStore& store) {
  EditorRelationDocuments out;
  TextBudget budget;
  // The registry as persisted: a load never writes, so no identity is
  // issued here (every issued identity is durable before it is shown).
  const auto registry = OSTREL_TRY(identity::IdentityRegistry::load(store.scope()));
  const FileFilter filter = [](std::string_view name) { return is_note_file(name); };
  // Any loss, be it an unreadable note, a failed folder or a budget, clears `complete`. A note
  // without a registered identity is no loss: it is listed with an empty reference.
  const auto on_file = [&](const VaultTreeNode& node) {
    auto text = store.read_text_at(node.rel_path);
    if (!text) {
      out.complete = false;
      ++out.unreadable_documents;
      return Visit::Next;
    }
    if (!budget.take(text->size())) {
      out.complete = false;
      return Visit::Stop;
    }
    std::optional<VaultDocumentObjectRefV1> ref;
    if (auto id = registry.id_at(node.rel_path)) {
      ref = VaultDocumentObjectRefV1{std::move(*id), node.revision_hint};
    }
    // Must be computed before the next line moves the text away.
    auto hash = core::content_hash(*text);
    out.documents.push_back({node.rel_path, std::move(*text), std::move(ref), std::move(hash)});
    return Visit::Next;
  };
  const bool over_entries = OSTREL_TRY(walk(store, filter, false, on_file, [&] {
    out.complete = false;
    ++out.unreadable_documents;
  }));
  if (over_entries) out.complete = false;
  sort_by_path(out.documents);
  return out;
}

StoreResult<std::vector<EditorObservedTarget>> observe_relation_targets(
    DocumentStore& store, std::span<const std::string> paths) {
  const auto unsupported = [] {
    return core::fail(StoreError::make(Code::ReadFailed, kUnsupportedTarget));
  };
  // All paths are checked before any is looked up on disk, so one unsupported or malformed path
  // fails the request before an identity can be issued.
  if (paths.size() > kObservePathBudget) return unsupported();
  for (const auto& path : paths) {
    const auto lower = core::to_lower_full(path);
    if (!is_note_file(lower) && !is_relation_material(lower)) return unsupported();
  }
  for (const auto& path : paths) OSTREL_TRY_VOID(assert_public_target({path}));
  for (const auto& path : paths) OSTREL_TRY(split_segments(path));

  std::vector<std::string> kept;
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    // From here on a path that is missing, no regular file, a link, of unknown size or over 64 MiB
    // is left out without an error; the answer can be shorter than the request.
    auto parent = store.scope().descend_to_parent(path, false);
    if (!parent) continue;
    auto stat = stat_leaf(parent->dir, parent->leaf, path);
    if (!stat || !stat->is_file || stat->is_symlink || !stat->byte_size ||
        *stat->byte_size > kTargetBudget) {
      continue;
    }
    // `total` never exceeds the batch budget, so the subtraction cannot wrap. Two targets of 64
    // MiB fill it exactly, and a third of even one byte fails the request. A path given twice
    // counts twice.
    if (*stat->byte_size > kBatchBudget - total) {
      return core::fail(StoreError::make(Code::ReadFailed, kBatchOverBudget));
    }
    total += *stat->byte_size;
    kept.push_back(path);
  }

  std::vector<std::pair<std::string, std::string>> observed;  // path, stable id
  // The sizes must agree because identities are paired with paths by index. If the batch call
  // fails, each path is tried alone, so one bad path costs only itself.
  if (auto refs = store.observe_paths(kept); refs && refs->size() == kept.size()) {
    for (std::size_t i = 0; i < kept.size(); ++i)
      observed.emplace_back(kept[i], (*refs)[i].stable_id);
  } else {
    for (const auto& path : kept) {
      auto one = store.observe_paths(std::span<const std::string>(&path, 1));
      if (one && !one->empty()) observed.emplace_back(path, one->front().stable_id);
    }
  }

  std::vector<EditorObservedTarget> out;
  std::uint64_t read_total = 0;
  for (const auto& [path, id] : observed) {
    auto read = store.read_bytes_bounded(id, kTargetBudget);
    // The read goes by identity, so the document may by now lie at another path; such a result is
    // dropped rather than reported under the old path.
    if (!read || read->rel_path != path) continue;
    // Actual bytes are counted anew because files can grow after the size check. Here the limit
    // ends the loop and keeps the targets read so far, instead of failing.
    if (read->bytes.size() > kBatchBudget - read_total) break;
    read_total += read->bytes.size();
    out.push_back({path, read->object_ref, core::content_hash(read->bytes)});
  }
  return out;
}

// Both options are stored in the index because update() must judge paths by the same rules as this
// walk.
StoreResult<CatalogIndex> CatalogIndex::build(DocumentStore& store, bool md_only,
                                              bool include_reading) {
  CatalogIndex index;
  index.md_only_ = md_only;
  index.include_reading_ = include_reading;
  TextBudget budget;
  bool over_text = false;
  const FileFilter filter = [&](std::string_view name) {
    return catalog_accepts(name, md_only, include_reading);
  };
  const auto on_file = [&](const VaultTreeNode& node) {
    // Stays without a row if the text cannot be read or catalog_row refuses it; the entry is kept
    // so that projection() can count it as unreadable.
    Entry entry;
    if (include_reading && is_relation_material(node.name)) {
      entry.row = EditorCatalogRow{node.rel_path, node.name, std::nullopt, {}};
    } else if (auto text = store.read_text_at(node.rel_path)) {
      if (!budget.take(text->size())) {
        over_text = true;
        return Visit::Stop;
      }
      entry.row = catalog_row(node.rel_path, node.name, *text);
    }
    index.entries_.insert_or_assign(node.rel_path, std::move(entry));
    return Visit::Next;
  };
  const bool over_entries =
      OSTREL_TRY(walk(store, filter, md_only, on_file, [&] { ++index.folder_failures_; }));
  index.truncated_ = over_entries || over_text;
  return index;
}

StoreStatus CatalogIndex::update(DocumentStore& store, std::span<const std::string> rel_paths,
                                 const std::map<std::string, std::string, std::less<>>& told) {
  // A stopped walk leaves unknown notes out, so single paths cannot bring it up to date. If the
  // rebuild fails, the assignment is not reached and the old index remains.
  if (truncated_) {
    *this = OSTREL_TRY(build(store, md_only_, include_reading_));
    return {};
  }
  for (const auto& rel : rel_paths) {
    const auto name = leaf_of(rel);
    // Repeats the walk's choice for a single path. For "a/b/c.md" the loop below tests "a" and
    // then "b"; the leaf has no slash behind it and is judged by its name alone.
    bool walked = catalog_accepts(name, md_only_, include_reading_) &&
                  (store.show_hidden() || !name.starts_with('.'));
    for (std::size_t at = 0, slash = rel.find('/'); walked && slash != std::string::npos;
         at = slash + 1, slash = rel.find('/', at)) {
      walked = folder_walked(std::string_view(rel).substr(at, slash - at), md_only_);
    }
    if (!walked) continue;
    if (include_reading_ && is_relation_material(name)) {
      auto parent = store.scope().descend_to_parent(rel, false);
      auto stat = parent ? stat_leaf(parent->dir, parent->leaf, rel) : StoreResult<LeafStat>();
      // `parent` is tested first, since without it `stat` is only a default value. Any failure
      // removes the entry: reading material is never counted as unreadable here.
      if (parent && stat && stat->is_file && !stat->is_symlink) {
        entries_.insert_or_assign(
            rel, Entry{EditorCatalogRow{rel, std::string(name), std::nullopt, {}}});
      } else {
        entries_.erase(rel);
      }
      continue;
    }
    // A text already in hand takes the place of a disk read, so it must be the note's current
    // content.
    if (auto known = told.find(rel); known != told.end()) {
      entries_.insert_or_assign(rel, Entry{catalog_row(rel, std::string(name), known->second)});
      continue;
    }
    auto text = store.read_text_at(rel);
    if (!text) {
      // Gone or no longer a file: out of the catalog; otherwise unreadable.
      const auto code = text.error().code();
      if (code == Code::NotFound || code == Code::NotADirectory || code == Code::PathEscape) {
        if (auto it = entries_.find(rel); it != entries_.end()) entries_.erase(it);
      } else {
        entries_.insert_or_assign(rel, Entry{});
      }
      continue;
    }
    entries_.insert_or_assign(rel, Entry{catalog_row(rel, std::string(name), *text)});
  }
  return {};
}

// The map is ordered by path bytes, so no sort is needed. Rows are copied and the index stays
// usable for further updates.
EditorCatalogProjection CatalogIndex::projection() const {
  EditorCatalogProjection out;
  out.truncated = truncated_;
  out.unreadable_documents = folder_failures_;
  out.documents.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) {
    ++out.scanned_documents;
    if (entry.row) {
      out.documents.push_back(*entry.row);
    } else {
      ++out.unreadable_documents;
    }
  }
  return out;
}

}  // namespace ostrel::kb::editor_catalog
