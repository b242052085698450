#include "contexts/retrieval/vault_walk.hpp"

#include <algorithm>

#include "contexts/retrieval/lower_case.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/parallel_for.hpp"

namespace ostrel::retrieval {

namespace {

// Files read per chunk by one thread: small enough that a slow thread
// holds up little, large enough that taking a chunk costs nothing.
constexpr std::size_t kFilesPerChunk = 64;

// The rows of the listed folders as they came, and the files among them:
// a vault's entries are never moved into one array of their own.
struct ListedFiles {
  std::vector<std::vector<ListedEntry>> folders;
  std::vector<ListedEntry*> files;
};

// Lists every folder breadth-first, a depth at a time (the folders of one
// depth are read together), and keeps the Markdown files that are not
// links; false when superseded.
// `taken_ns` is when the listing began: the files' stamps it lists were
// all taken after it.
RetrievalResult<bool> list_files(VaultSource& source, std::optional<std::string_view> start,
                                 const IsCurrent& is_current, ListedFiles& out,
                                 std::int64_t taken_ns, SharedListings* shared = nullptr) {
  auto& files = out.files;
  std::function<bool(std::string_view)> both;
  if (shared) {
    both = [&](std::string_view name) { return is_markdown_name(name) || shared->filter(name); };
  }
  std::vector<std::optional<std::string>> depth;
  depth.emplace_back(start ? std::optional<std::string>(std::string(*start)) : std::nullopt);
  while (!depth.empty()) {
    if (!is_current()) return false;
    std::vector<std::optional<EntryStamp>> stamps;
    if (shared) {
      // Stamped before they are listed: a change in between shows next time.
      stamps.resize(depth.size());
      core::parallel_for(depth.size(), 16, core::parallel_workers(),
                         [&](std::size_t begin, std::size_t end, std::size_t) {
                           for (std::size_t f = begin; f < end; ++f) {
                             stamps[f] = source.stamp(depth[f].value_or(""));
                           }
                         });
    }
    auto listed = OSTREL_TRY(source.list_each(
        depth, shared ? both : std::function<bool(std::string_view)>(is_markdown_name)));
    // Each folder's rows sorted out on several threads: what the other
    // filter keeps, the folders below and the files, collected in order.
    struct Sorted {
      std::optional<WalkMemo::Folder> theirs;
      std::vector<std::string> folders;
      std::vector<ListedEntry*> files;
    };
    std::vector<Sorted> sorted(depth.size());
    core::parallel_for(depth.size(), 4, core::parallel_workers(),
                       [&](std::size_t begin, std::size_t end, std::size_t) {
                         for (std::size_t f = begin; f < end; ++f) {
                           auto& rows = listed[f];
                           Sorted& part = sorted[f];
                           if (shared) {
                             const auto& stamp = stamps[f];
                             if (stamp && settled(*stamp, taken_ns)) {
                               std::vector<ListedEntry> theirs;
                               for (const auto& row : rows) {
                                 if (row.directory || row.symlink || shared->filter(row.name)) {
                                   theirs.push_back(row);
                                 }
                               }
                               part.theirs = WalkMemo::Folder{*stamp, std::move(theirs)};
                             }
                             std::erase_if(rows, [](const ListedEntry& row) {
                               return !row.directory && !row.symlink && !is_markdown_name(row.name);
                             });
                           }
                           for (auto& row : rows) {
                             if (row.directory) {
                               if (!is_excluded_folder_name(row.name))
                                 part.folders.push_back(std::move(row.rel_path));
                               continue;
                             }
                             if (row.symlink) continue;
                             part.files.push_back(&row);
                           }
                         }
                       });
    if (!is_current()) return false;
    std::vector<std::optional<std::string>> next;
    for (std::size_t f = 0; f < depth.size(); ++f) {
      Sorted& part = sorted[f];
      if (part.theirs) {
        shared->memo->folders.insert_or_assign(depth[f].value_or(std::string()),
                                               std::move(*part.theirs));
      }
      for (auto& folder : part.folders) next.emplace_back(std::move(folder));
      files.insert(files.end(), part.files.begin(), part.files.end());
      // Moved as a whole: the rows stay where `files` points.
      out.folders.push_back(std::move(listed[f]));
    }
    depth = std::move(next);
  }
  return true;
}

// One listed file after it was stamped and read (or found unchanged).
struct FileState {
  bool readable = false;
  // The digest came from the saved identities.
  bool known = false;
  std::string text;
  // A read file's digest; one taken from the saved identities points into
  // them instead, so an unchanged vault's walk copies none.
  std::string digest;
  std::optional<std::string_view> known_digest;
  std::optional<EntryStamp> stamp;
};

// The states by chunk of the read, each made by the thread that fills it:
// one array for a vault's 100,000 files is a wait of its own while its
// pages are first touched, on the caller's thread alone.
class FileStates {
 public:
  explicit FileStates(std::size_t count)
      : chunks_((count + kFilesPerChunk - 1) / kFilesPerChunk), size_(count) {}
  std::size_t size() const { return size_; }
  // Makes the chunk that starts at `begin` (a multiple of kFilesPerChunk).
  void make_chunk(std::size_t begin, std::size_t end) {
    chunks_[begin / kFilesPerChunk].resize(end - begin);
  }
  FileState& operator[](std::size_t i) { return chunks_[i / kFilesPerChunk][i % kFilesPerChunk]; }
  const FileState& operator[](std::size_t i) const {
    return chunks_[i / kFilesPerChunk][i % kFilesPerChunk];
  }

 private:
  std::vector<std::vector<FileState>> chunks_;
  std::size_t size_ = 0;
};

std::string_view digest_in(const FileState& state) {
  return state.known_digest ? *state.known_digest : std::string_view(state.digest);
}

// Stamps and reads the files on several threads: a file whose stamp
// `known` records is not read; with `keep_text` the text is kept.
FileStates read_files(VaultSource& source, const std::vector<ListedEntry*>& files,
                      const SourceIdentities* known, bool want_stamps, bool keep_text,
                      std::size_t& read) {
  FileStates states(files.size());
  std::vector<std::size_t> reads(core::kParallelWorkersMax, 0);
  core::parallel_for(
      files.size(), kFilesPerChunk, core::parallel_workers(),
      [&](std::size_t begin, std::size_t end, std::size_t worker) {
        states.make_chunk(begin, end);
        for (std::size_t i = begin; i < end; ++i) {
          FileState& state = states[i];
          // Stamped before it is read (by the listing, or now): a change in
          // between shows next time.
          if (want_stamps) {
            state.stamp = files[i]->stamp ? files[i]->stamp : source.stamp(files[i]->rel_path);
          }
          if (known && state.stamp && !keep_text) {
            if (const auto digest = known->digest_of(files[i]->rel_path, *state.stamp, i)) {
              state.readable = true;
              state.known = true;
              state.known_digest = digest;
              continue;
            }
          }
          auto text = source.read_text_at(files[i]->rel_path);
          ++reads[worker];
          if (!text) continue;
          core::Sha256 sha;
          sha.update(*text);
          state.digest = sha.finish_hex();
          state.readable = true;
          if (keep_text) state.text = std::move(*text);
        }
      });
  for (auto n : reads) read += n;
  return states;
}

// What a walk leaves to its caller to free.
struct Leftovers {
  ListedFiles listed;
  FileStates states;
};

void leave(WalkIdentities* identities, ListedFiles& listed, FileStates& states) {
  if (identities && identities->leftovers) {
    *identities->leftovers =
        std::make_shared<Leftovers>(Leftovers{std::move(listed), std::move(states)});
  }
}

// Records the settled stamps of the readable files.
void learn(SourceIdentities* learned, const std::vector<ListedEntry*>& files,
           const FileStates& states, std::int64_t taken_ns) {
  if (!learned) return;
  learned->files.reserve(learned->files.size() + files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileState& state = states[i];
    if (!state.readable || !state.stamp || !settled(*state.stamp, taken_ns)) continue;
    learned->files.insert_or_assign(files[i]->rel_path,
                                    KnownSource{*state.stamp, std::string(digest_in(state))});
  }
}

}  // namespace

namespace {

// The name's last `suffix.size()` bytes are `suffix`, ASCII letters folded.
bool ends_with_folded(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const auto tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_markdown_name(std::string_view name) {
  // Lower-casing maps each character on its own, so where the name's last
  // bytes are ASCII the lowered name ends in the same bytes folded: every
  // name of a walk is asked, and most end in an ASCII ".md".
  constexpr std::string_view kLongest = ".markdown";
  constexpr std::string_view kShortest = ".md";
  const auto last = [&](std::size_t n) {
    return name.substr(name.size() - std::min(name.size(), n));
  };
  if (ascii(last(kLongest.size()))) {
    return ends_with_folded(name, kShortest) || ends_with_folded(name, kLongest);
  }
  if (ascii(last(kShortest.size())) && ends_with_folded(name, kShortest)) return true;
  // The Kelvin sign lower-cases to "k", so anything else takes the full mapping.
  std::string lowered = lower_whole(name);
  std::string_view l(lowered);
  return l.ends_with(".md") || l.ends_with(".markdown");
}

bool is_excluded_folder_name(std::string_view name) {
  auto lowered = ascii_lower(name);
  return lowered == "target" || lowered == "node_modules";
}

SourceStamp source_stamp(std::string_view rel_path, std::optional<std::uint64_t> byte_size,
                         std::optional<std::uint64_t> modified_ms, std::string_view text) {
  core::Sha256 sha;
  sha.update(text);
  return SourceStamp{std::string(rel_path), byte_size, modified_ms, sha.finish_hex()};
}

void order_by_rel_path(std::vector<SourceStamp>& stamps) {
  std::stable_sort(stamps.begin(), stamps.end(), [](const SourceStamp& a, const SourceStamp& b) {
    return a.rel_path < b.rel_path;
  });
}

RetrievalResult<std::optional<std::vector<SourceStamp>>> scan_source_snapshot(
    VaultSource& source, const IsCurrent& is_current, WalkIdentities* identities,
    SharedListings* shared) {
  auto stamps = OSTREL_TRY(scan_source_stamps(source, is_current, identities, shared));
  if (stamps) order_by_rel_path(*stamps);
  return stamps;
}

RetrievalResult<std::optional<std::vector<SourceStamp>>> scan_source_stamps(
    VaultSource& source, const IsCurrent& is_current, WalkIdentities* identities,
    SharedListings* shared) {
  ListedFiles listed;
  const auto& files = listed.files;
  // Before any stamp is taken, the listing's among them.
  const std::int64_t taken_ns = core::wall_clock_ns();
  if (!OSTREL_TRY(list_files(source, std::nullopt, is_current, listed, taken_ns, shared))) {
    return std::optional<std::vector<SourceStamp>>();
  }
  if (identities && !identities->known && identities->known_after_listing) {
    identities->known = identities->known_after_listing();
  }
  const SourceIdentities* known = identities ? identities->known : nullptr;
  SourceIdentities* learned = identities ? identities->learned : nullptr;
  std::size_t read = 0;
  auto states = read_files(source, files, known, known || learned, false, read);
  if (!is_current()) return std::optional<std::vector<SourceStamp>>();
  if (identities) identities->read += read;
  bool unchanged = known && learned && files.size() == known->file_count();
  for (std::size_t i = 0; unchanged && i < states.size(); ++i) {
    unchanged = states[i].known && settled(*states[i].stamp, taken_ns);
  }
  if (identities) identities->unchanged = unchanged;
  // Learning the same 100,000 statuses again would cost more than the walk.
  if (!unchanged) learn(learned, files, states, taken_ns);
  std::vector<SourceStamp> stamps;
  if (unchanged && !identities->stamps_when_unchanged) {
    leave(identities, listed, states);
    return std::optional<std::vector<SourceStamp>>(std::move(stamps));
  }
  stamps.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!states[i].readable) continue;
    FileState& state = states[i];
    std::string digest =
        state.known_digest ? std::string(*state.known_digest) : std::move(state.digest);
    stamps.push_back(SourceStamp{std::move(files[i]->rel_path), files[i]->byte_size,
                                 files[i]->modified_ms, std::move(digest)});
  }
  leave(identities, listed, states);
  return std::optional<std::vector<SourceStamp>>(std::move(stamps));
}

RetrievalResult<std::optional<std::vector<ScannedDocument>>> scan_documents_from(
    VaultSource& source, std::optional<std::string_view> start, const IsCurrent& is_current,
    SourceIdentities* learned) {
  ListedFiles listed;
  const auto& files = listed.files;
  const std::int64_t taken_ns = core::wall_clock_ns();
  if (!OSTREL_TRY(list_files(source, start, is_current, listed, taken_ns))) {
    return std::optional<std::vector<ScannedDocument>>();
  }
  std::size_t read = 0;
  auto states = read_files(source, files, nullptr, learned != nullptr, true, read);
  if (!is_current()) return std::optional<std::vector<ScannedDocument>>();
  learn(learned, files, states, taken_ns);
  std::vector<ScannedDocument> documents;
  documents.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& state = states[i];
    if (!state.readable) continue;
    documents.push_back(ScannedDocument{SourceStamp{files[i]->rel_path, files[i]->byte_size,
                                                    files[i]->modified_ms, std::move(state.digest)},
                                        std::move(files[i]->rel_path), std::move(files[i]->name),
                                        std::move(state.text)});
  }
  std::stable_sort(
      documents.begin(), documents.end(),
      [](const ScannedDocument& a, const ScannedDocument& b) { return a.rel_path < b.rel_path; });
  return std::optional<std::vector<ScannedDocument>>(std::move(documents));
}

}  // namespace ostrel::retrieval
