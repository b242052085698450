// What the property side adds to a 10 KiB note save: the store's text save
// (journal, text, manifest, clear) against the same save without the
// property commit (write_bytes), in a vault whose manifest holds the entries
// of `range(0)` notes; beside them the floor of the file format in C terms:
// the journal (both texts, both manifests escaped), the text and the
// manifest each written to a temporary, fsynced, renamed and its folder
// fsynced, then the journal removed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "contexts/knowledge-base/properties/local_property_store.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "platform/core/json.hpp"

namespace {

using namespace ostrel::kb;

// Times saves and renames through the store, and first opens through LocalPropertyStore, next to
// floors that do comparable file steps with plain system calls. A vault holds one 10 KiB note and
// a manifest padded to the requested number of entries; it is made anew for each benchmark call,
// before the loop. Saves pass the note's last hash in and take the new one from the outcome, so
// they must run in sequence. The floors read the real manifest once and write those bytes again
// and again, which keeps their sizes true to the format.
struct Vault {
  explicit Vault(std::size_t entries) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-props-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    auto opened = DocumentStore::open(path);
    if (!opened) std::abort();
    store = std::move(*opened);
    auto receipt = store->create_with_initial_identity("note.md", std::string(10 * 1024, 'a'), true,
                                                       std::nullopt, std::nullopt, std::nullopt);
    if (!receipt) std::abort();
    id = receipt->object_ref.stable_id;
    auto loaded = properties::manifest_at(store->scope(), properties::kManifestFile, "vault");
    if (!loaded) std::abort();
    auto m = loaded->manifest;
    // Counting starts from the entries already in the manifest, so the total comes to `entries`:
    // if one is there, 50,000 adds 49,999 and 1 adds none.
    for (std::size_t i = m.documents.size(); i < entries; ++i) {
      char hex[9];
      // Eight hex digits and the terminator fill the buffer exactly; 255 gives the key
      // 000000ff-0000-4000-8000-000000000000.
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(i));
      auto& audit = m.documents[std::string(hex) + "-0000-4000-8000-000000000000"].audit;
      audit.created_by = audit.updated_by = "本机用户";
      audit.created_at = audit.updated_at = 1'765'800'000'000ull;
    }
    auto bytes = properties::encoded(m);
    if (!bytes || !properties::commit_manifest(store->scope(), properties::kManifestFile,
                                               loaded->bytes, *bytes))
      std::abort();
    // The size at the start of the run, which the counters report; later saves do not refresh it.
    manifest_bytes = bytes->size();
    hash = store->read(id)->hash;
  }
  ~Vault() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // The manifest's bytes as the floors write them; none when unreadable.
  std::optional<std::string> manifest_file() const {
    auto read =
        properties::read_at(store->scope(), properties::kManifestFile, properties::kManifestBudget);
    if (!read || !*read) return std::nullopt;
    return std::move(*read);
  }
  // The round number makes each text differ while the size stays at 10 KiB: round 7 is the 8 bytes
  // "round 7" and newline, then 10,232 letters.
  std::string next_text() {
    ++round;
    std::string text = "round " + std::to_string(round) + "\n";
    text.resize(10 * 1024, 'a');
    return text;
  }
  std::string path;
  std::unique_ptr<DocumentStore> store;
  std::string id;
  std::string hash;
  std::size_t manifest_bytes = 0;
  std::uint64_t round = 0;
};

// Checks a save and moves the hash forward only when it committed in full. A written outcome that
// carries a properties notice counts as a failure, since its time would not stand for a save with
// its properties.
void settle(benchmark::State& state, const StoreResult<WriteOutcome>& out, std::string& hash) {
  if (!out) {
    state.SkipWithError(out.error().message().c_str());
    return;
  }
  const auto* written = std::get_if<WrittenOutcome>(&out->value);
  if (!written || written->properties_notice) {
    state.SkipWithError("the save did not commit with its properties");
    return;
  }
  hash = written->after_hash;
}

void BM_NoteSaveWithProperties(benchmark::State& state) {
  Vault v(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto text = v.next_text();
    settle(state, v.store->write(v.id, text, v.hash), v.hash);
  }
  state.counters["manifest_bytes"] = static_cast<double>(v.manifest_bytes);
}

// The file is synced before the rename, so the final name never points at bytes not yet flushed,
// and the folder sync then makes the rename itself durable. A short write counts as failure.
// O_EXCL refuses an existing temporary, and a failed call can leave its own behind, so a later
// call with the same temporary name fails too.
bool durable_write(int dir, const char* temp, const char* name, std::string_view bytes) {
  const int fd = ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::renameat(dir, temp, dir, name) == 0 && ::fsync(dir) == 0;
}

void BM_PropertySaveFormatFloor(benchmark::State& state) {
  Vault v(static_cast<std::size_t>(state.range(0)));
  // The manifest is read once before timing, and the loop writes to names starting with "floor-",
  // so the store's own note and manifest stay untouched.
  const auto manifest = v.manifest_file();
  if (!manifest) {
    state.SkipWithError("no manifest");
    return;
  }
  const int dir = ::open(v.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string old_text = v.next_text();
  for (auto _ : state) {
    const auto text = v.next_text();
    std::string journal = "{";
    // The same manifest goes in twice, for the before and after copies; the journal needs the
    // right volume of escaped bytes, not two different manifests.
    for (std::string_view part : {std::string_view(old_text), std::string_view(text),
                                  std::string_view(*manifest), std::string_view(*manifest)}) {
      ostrel::core::append_json_string(journal, part);
      journal += ',';
    }
    journal += '}';
    // The || chain fixes the order and stops at the first failure: the journal is durable before
    // text or manifest is replaced, and is removed last.
    if (!durable_write(dir, ".journal.tmp", "floor-journal.json", journal) ||
        !durable_write(dir, ".text.tmp", "floor-note.md", text) ||
        !durable_write(dir, ".manifest.tmp", "floor-manifest.json", *manifest) ||
        ::unlinkat(dir, "floor-journal.json", 0) != 0) {
      state.SkipWithError("floor write failed");
    }
    // The next journal must carry the text now in the file as its old text.
    old_text = text;
  }
  ::close(dir);
}

void BM_NoteSaveWithoutProperties(benchmark::State& state) {
  Vault v(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto text = v.next_text();
    // Goes through the same settle check as the save with properties, so both sides pay for the
    // same bookkeeping around the store call.
    settle(state, v.store->write_bytes(v.id, as_bytes(text), v.hash), v.hash);
  }
}

// A rename stamps the note's audit in the manifest: the rename, then the
// manifest replaced whole, beside the floor of the same files in C terms.
void BM_RenameWithPropertyAudit(benchmark::State& state) {
  Vault v(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The note starts as note.md, so round 0 renames it to renamed.md and round 1 back; a rename
    // never targets the current name.
    auto renamed = v.store->rename_document(v.id, v.round++ % 2 ? "note.md" : "renamed.md");
    if (!renamed || renamed->properties_notice) state.SkipWithError("the rename did not stamp");
  }
  state.counters["manifest_bytes"] = static_cast<double>(v.manifest_bytes);
}

void BM_RenameWithPropertyAuditFloor(benchmark::State& state) {
  Vault v(static_cast<std::size_t>(state.range(0)));
  const auto manifest = v.manifest_file();
  if (!manifest) {
    state.SkipWithError("no manifest");
    return;
  }
  const int dir = ::open(v.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Moves the note to the first floor name before timing. After that, even rounds rename a to b
  // and odd rounds b to a, so the source exists each time.
  if (::renameat(dir, "note.md", dir, "floor-a.md") != 0) state.SkipWithError("floor rename");
  for (auto _ : state) {
    const bool odd = v.round++ % 2;
    if (::renameat(dir, odd ? "floor-b.md" : "floor-a.md", dir,
                   odd ? "floor-a.md" : "floor-b.md") != 0 ||
        ::fsync(dir) != 0 ||
        !durable_write(dir, ".manifest.tmp", "floor-manifest.json", *manifest)) {
      state.SkipWithError("floor write failed");
    }
  }
  ::close(dir);
}

// The reader's first open of a file outside any vault gives it an entry in
// the local-files manifest, which holds `range(0)` entries when the timing
// starts (and one more after each of the fixed number of opens). Beside it,
// its floor: the same manifest's bytes written the way its commit writes
// them (the current file read and hashed, a temporary written, synced, read
// back and hashed, renamed over it, the folder synced), with no encoding.
// Counter: the manifest's size.
constexpr int kLocalOpens = 150;

// Turns a number into a 36-character id, plus terminator: 200 gives
// 000000c8-0000-4000-8000-000000000000. Different numbers give different ids.
std::string local_id(std::uint32_t n) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n);
  return id;
}

// A scratch folder whose local-files manifest is filled through real initialize calls, for ids 0
// to entries - 1. The store used for this goes away with the constructor, so the timed benchmark
// opens its own, while the floor needs just the raw bytes.
struct LocalFiles {
  std::string dir;
  explicit LocalFiles(std::int64_t entries) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-local-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto store = properties::LocalPropertyStore::open(dir);
    if (!store) std::abort();
    for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(entries); ++n)
      if (!store->initialize(local_id(n))) std::abort();
  }
  ~LocalFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string manifest() const {
    std::string bytes;
    if (!read_whole(dir + "/" + std::string(properties::kLocalManifestFile), bytes)) std::abort();
    return bytes;
  }
  // Reads until end of file, since one read may return less than was asked. A failed open leaves
  // `out` as it was; a read error returns false with the bytes gathered so far still in it.
  static bool read_whole(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
  }
};

void BM_LocalFileFirstOpen(benchmark::State& state) {
  LocalFiles files(state.range(0));
  auto store = properties::LocalPropertyStore::open(files.dir);
  if (!store) std::abort();
  // Setup took the ids below this number, so each timed call adds a new entry: from 200, the 150
  // opens use ids 200 to 349.
  auto next = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    if (!store->initialize(local_id(next++))) state.SkipWithError("the entry was not written");
  }
  // Read after the loop, so the size includes the entries the timed opens added, whereas the floor
  // reports the size before them.
  state.counters["manifest_kib"] = static_cast<double>(files.manifest().size()) / 1024.0;
}

void BM_LocalFileFirstOpenFloor(benchmark::State& state) {
  LocalFiles files(state.range(0));
  const std::string bytes = files.manifest();
  const std::string path = files.dir + "/" + std::string(properties::kLocalManifestFile);
  const int dir = ::open(files.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string leaf(properties::kLocalManifestFile);
  std::string current, back;
  for (auto _ : state) {
    // The empty() tests put both hashes into the && chain, so their cost is paid in sequence with
    // the file steps. The written file is read back and hashed before it is renamed over the
    // manifest, so the current one stays in place until then.
    const bool ok =
        LocalFiles::read_whole(path, current) && !ostrel::kb::content_hash(current).empty() &&
        durable_write(dir, ".floor.tmp", ".floor-written.json", bytes) &&
        LocalFiles::read_whole(files.dir + "/.floor-written.json", back) &&
        !ostrel::kb::content_hash(back).empty() &&
        ::renameat(dir, ".floor-written.json", dir, leaf.c_str()) == 0 && ::fsync(dir) == 0;
    if (!ok) state.SkipWithError("floor write failed");
  }
  ::close(dir);
  state.counters["manifest_kib"] = static_cast<double>(bytes.size()) / 1024.0;
}

// The iteration count is fixed because each open enlarges the manifest; a count chosen by the
// library would change the size being measured from run to run.
BENCHMARK(BM_LocalFileFirstOpen)
    ->Arg(200)
    ->Arg(3'000)
    ->Iterations(kLocalOpens)
    ->Unit(benchmark::kMillisecond);
// Uses the same count as the benchmark it is compared with, though its own manifest does not grow.
BENCHMARK(BM_LocalFileFirstOpenFloor)
    ->Arg(200)
    ->Arg(3'000)
    ->Iterations(kLocalOpens)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoteSaveWithProperties)->Arg(1)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameWithPropertyAudit)->Arg(1)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameWithPropertyAuditFloor)->Arg(1)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoteSaveWithoutProperties)->Arg(1)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertySaveFormatFloor)->Arg(1)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
