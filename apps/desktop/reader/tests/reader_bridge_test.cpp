/*
 * Drives the reader bridge against files and a store in a temporary directory, mostly by comparing
 * the error codes of its calls. The usual path is to set an activation digest, register a file
 * under it, and use the session id that comes back. Sessions and drop authorizations belong to the
 * digest they were made under and end when it changes, whereas queued open requests live in the
 * store and may be made before any activation. Checkpoints let a test act in the middle of a
 * bridge call, one test leaves the timing to threads, and the lease test supplies its own times.
 */
#include "apps/desktop/reader/reader_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apps/desktop/reader/reader_file_check.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using reader::testing::make_pdf;
using reader::testing::TempDir;
using reader::testing::write_file;
using Drop = webview::DragDropEvent;

// Reduces a result to "ok" or its error code, so one comparison covers both outcomes.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// Sets a file's modification time to `ms` after the epoch.
void set_mtime(const fs::path& path, std::int64_t ms) {
  // Entry 0 is the access time and entry 1 the modification time. The value is split into seconds
  // and microseconds: 1'600'000'000'123 gives 1'600'000'000 s and 123'000 µs. A time before the
  // epoch has to be a whole second, because the remainder of a negative number is negative and no
  // valid microsecond count.
  struct timeval times[2];
  times[0] = {ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// A bridge over a fresh store, with no activation set: a test has to choose a digest before it can
// register anything.
struct Fixture {
  TempDir dir;
  std::shared_ptr<ReaderBridge> bridge;
  Fixture() {
    fs::create_directories(dir / "data");
    auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
    EXPECT_TRUE(store) << (store ? "" : store.error().code);
    bridge = std::make_shared<ReaderBridge>(*store);
  }
  fs::path pdf(std::string_view name, std::string_view label = "page") {
    const fs::path path = dir / std::string(name);
    write_file(path, make_pdf(label));
    return path;
  }
};

TEST(ReaderActivation, SameDigestKeepsChangeOrAbsenceClearsEverything) {
  Fixture f;
  EXPECT_EQ(code_of(f.bridge->active_digest()), "reader_not_active");
  const auto file = f.pdf("a.pdf");
  // Naming a digest is not enough; it must be the active one, and here none is.
  EXPECT_EQ(code_of(f.bridge->register_pdf_path(file, "d1")), "reader_generation_retired");
  f.bridge->set_activation(std::nullopt);  // none to none: nothing happens
  f.bridge->set_activation("d1");
  auto selection = f.bridge->register_pdf_path(file, "d1");
  ASSERT_TRUE(selection) << selection.error();
  // Setting the same digest again must not count as a change, or the session would be lost.
  f.bridge->set_activation("d1");
  EXPECT_TRUE(f.bridge->session_snapshot(selection->session_id));
  // Leaves an unused drop behind, so that the change to "d2" has both a session and an
  // authorization to clear.
  f.bridge->handle_native_drop({Drop::Kind::drop, {file.string()}});
  f.bridge->set_activation("d2");
  EXPECT_EQ(code_of(f.bridge->session_snapshot(selection->session_id)), "reader_session_missing");
  EXPECT_EQ(code_of(f.bridge->accept_authorized_pdf_path(file)), "reader_drop_not_authorized");
  f.bridge->set_activation(std::nullopt);
  EXPECT_EQ(code_of(f.bridge->active_digest()), "reader_not_active");
}

TEST(ReaderDrops, OnlyTheLastDropUnderTheCurrentDigestAuthorizesOneFile) {
  Fixture f;
  const auto a = f.pdf("a.pdf", "a");
  const auto b = f.pdf("b.pdf", "b");
  const auto plain = f.dir / "README";
  write_file(plain, "text");
  const auto tool = f.dir / "tool.exe";
  write_file(tool, "MZ");

  // Inactive: nothing is authorized.
  f.bridge->handle_native_drop({Drop::Kind::drop, {a.string()}});
  // Activating afterwards does not bring back a drop that arrived while the reader was inactive.
  f.bridge->set_activation("d1");
  EXPECT_EQ(code_of(f.bridge->accept_authorized_pdf_path(a)), "reader_drop_not_authorized");

  // Two files dropped: the first opens, the second finds the drop consumed
  // after the whole retry window.
  f.bridge->handle_native_drop({Drop::Kind::drop, {a.string(), b.string()}});
  // The path is spelled with an extra "." yet matches the dropped file, so the comparison is not
  // one of plain text. Accepting it uses up the whole drop, including b.
  EXPECT_TRUE(f.bridge->accept_authorized_pdf_path(f.dir / "." / "a.pdf"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(f.bridge->accept_authorized_pdf_path(b)), "reader_drop_not_authorized");
  // The refusal has to take at least 190 ms, which shows that the call kept looking for a matching
  // drop before it gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));

  // Hovering keeps the authorization, entering or leaving ends it.
  f.bridge->handle_native_drop({Drop::Kind::drop, {a.string()}});
  // The hover event carries no paths and still must not replace the ones just dropped.
  f.bridge->handle_native_drop({Drop::Kind::over, {}});
  EXPECT_TRUE(f.bridge->accept_authorized_pdf_path(a));
  f.bridge->handle_native_drop({Drop::Kind::drop, {a.string()}});
  f.bridge->handle_native_drop({Drop::Kind::enter, {b.string()}});
  EXPECT_EQ(code_of(f.bridge->accept_authorized_pdf_path(a)), "reader_drop_not_authorized");

  // An unsupported extension is skipped; a name without one is kept for
  // the file checks to judge; a path that no longer exists is kept as given.
  f.bridge->handle_native_drop({Drop::Kind::drop, {tool.string()}});
  EXPECT_EQ(code_of(f.bridge->accept_authorized_pdf_path(tool)), "reader_drop_not_authorized");
  f.bridge->handle_native_drop({Drop::Kind::drop, {plain.string()}});
  // Only the authorization is at issue here, so any other outcome is accepted, a refusal by the
  // file checks included.
  EXPECT_NE(code_of(f.bridge->accept_authorized_pdf_path(plain)), "reader_drop_not_authorized");
  const auto gone = f.dir / "gone.pdf";
  // This file was never created. The error must come from the file checks, which shows that the
  // drop itself was matched.
  f.bridge->handle_native_drop({Drop::Kind::drop, {gone.string()}});
  EXPECT_EQ(code_of(f.bridge->accept_authorized_pdf_path(gone)), "reader_file_unavailable");

  // A drop made under an earlier digest no longer opens.
  f.bridge->handle_native_drop({Drop::Kind::drop, {a.string()}});
  f.bridge->set_activation("d2");
  EXPECT_EQ(code_of(f.bridge->accept_authorized_pdf_path(a)), "reader_drop_not_authorized");
}

TEST(ReaderFileCheck, ExtensionSizeAndHeaderRules) {
  TempDir dir;
  // Writes the file and returns its path, so the files come into being while the table of cases is
  // being built.
  auto make = [&](std::string_view name, std::string_view bytes) {
    write_file(dir / std::string(name), bytes);
    return dir / std::string(name);
  };
  fs::create_directories(dir / "folder.pdf");
  const auto big = dir / "big.pdf";
  write_file(big, "%PDF-");
  // Truncating to a larger size extends the file with zero bytes and keeps the header in front,
  // which gives a file of exactly the limit without writing its content. The next one is a single
  // byte larger and must be refused.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kReaderFileLimit)), 0);
  const auto bigger = dir / "bigger.pdf";
  write_file(bigger, "%PDF-");
  ASSERT_EQ(::truncate(bigger.c_str(), static_cast<off_t>(kReaderFileLimit + 1)), 0);
  // A video is measured against the media limit instead, and needs no PDF header.
  const auto video = dir / "film.mp4";
  write_file(video, "");
  ASSERT_EQ(::truncate(video.c_str(), static_cast<off_t>(kReaderMediaLimit)), 0);
  struct Case {
    fs::path path;
    std::string expected;
  };
  // An empty file is refused as a PDF but accepted as Markdown. "caps.PDF" shows that the header
  // is checked whatever the case of the extension. Three bytes are too few to hold "%PDF-" and
  // count as unavailable, not as invalid. A file named just "pdf" has no extension, so no header
  // is asked of it. A folder is reported as a size error.
  const std::vector<Case> cases = {
      {make("empty.md", ""), "ok"},
      {make("empty.pdf", ""), "reader_file_size_unsupported"},
      {make("caps.PDF", "%PDX-1.4"), "reader_pdf_invalid"},
      {make("short.pdf", "%PD"), "reader_file_unavailable"},
      {make("pdf", "no header needed"), "ok"},
      {make("tool.exe", "MZ"), "reader_format_unsupported"},
      {dir / "folder.pdf", "reader_file_size_unsupported"},
      {dir / "missing.pdf", "reader_file_unavailable"},
      {big, "ok"},
      {bigger, "reader_file_size_unsupported"},
      {video, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(validate_pdf(c.path)), c.expected) << c.path;
  const auto old = make("old.pdf", "%PDF-1.4");
  // The header is valid, so the time, five seconds before the epoch, is what gets the file
  // refused.
  set_mtime(old, -5000);
  EXPECT_EQ(code_of(validate_pdf(old)), "reader_file_invalid");
  // The digits may be upper case but the prefix may not, and there must be exactly 64 of them.
  EXPECT_TRUE(valid_sha256("sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(valid_sha256("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(valid_sha256("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(valid_sha256("sha256:" + std::string(65, 'a')));
}

TEST(ReaderSessions, RegistrationGivesNewIdsUpToTheViewerLimit) {
  Fixture f;
  f.bridge->set_activation("d1");
  const auto file = f.pdf("a.pdf");
  std::set<std::string> ids;
  // Registering the same file again makes a new session each time rather than returning the
  // earlier one.
  for (std::size_t i = 0; i < kViewerSessionLimit; ++i) {
    auto selection = f.bridge->register_pdf_path(file, "d1");
    ASSERT_TRUE(selection) << selection.error();
    // 32 and 36 characters are the lengths of a UUID without and with its hyphens.
    EXPECT_EQ(selection->session_id.size(), 32u);
    EXPECT_EQ(selection->intent_item_id.size(), 36u);
    EXPECT_EQ(selection->origin, "picker");
    // For a PDF the key is left out of the JSON altogether, not written as null.
    EXPECT_FALSE(selection->to_json().contains("tabraRevisionHint"));
    ids.insert(selection->session_id);
  }
  // A set drops duplicates, so reaching the full count proves that no id was given twice.
  EXPECT_EQ(ids.size(), kViewerSessionLimit);
  EXPECT_EQ(code_of(f.bridge->register_pdf_path(file, "d1")), "reader_session_limit");
  // The set is sorted by id, so this is the smallest one and not necessarily the first registered;
  // any of them would serve.
  const PdfSession first = f.bridge->session_snapshot(*ids.begin()).value();
  EXPECT_TRUE(f.bridge->ensure_session_current(*ids.begin(), first));
  ASSERT_TRUE(f.bridge->release_viewport_source(*ids.begin()));
  ASSERT_TRUE(f.bridge->release_viewport_source(*ids.begin()));  // twice: still fine
  EXPECT_EQ(code_of(f.bridge->ensure_session_current(*ids.begin(), first)),
            "reader_session_missing");
  // The second release of the same id did no harm, and the place freed by the first can be used
  // again.
  EXPECT_TRUE(f.bridge->register_pdf_path(file, "d1"));
  // A reloaded page frees every viewer session.
  f.bridge->release_viewer_sessions();
  EXPECT_EQ(f.bridge->session_count(), 0u);
}

TEST(ReaderSessions, ActivationChangeBeforeTheInsertStoresNothing) {
  Fixture f;
  f.bridge->set_activation("d1");
  const auto file = f.pdf("a.pdf");
  // The callback runs inside register_pdf_path, after that call has begun under "d1". It calls
  // back into the bridge, so the bridge must not hold at this point a lock that set_activation
  // needs.
  f.bridge->set_checkpoint([&](ReaderCheckpoint point) {
    if (point == ReaderCheckpoint::registration_resolved) f.bridge->set_activation("d2");
  });
  EXPECT_EQ(code_of(f.bridge->register_pdf_path(file, "d1")), "reader_generation_retired");
  // Besides the refusal, nothing may be stored under either digest.
  EXPECT_EQ(f.bridge->session_count(), 0u);
}

TEST(ReaderSessions, MarkdownSessionsCarryTheirTaskRevisionHint) {
  Fixture f;
  f.bridge->set_activation("d1");
  // The upper-case extension is deliberate: "Note.MD" must get the hint just as a lower-case name
  // would.
  const auto note = f.dir / "Note.MD";
  write_file(note, "# title\n");
  auto selection = f.bridge->register_pdf_path(note, "d1");
  ASSERT_TRUE(selection) << selection.error();
  ASSERT_TRUE(selection->tabra_revision_hint);
  EXPECT_EQ(*selection->tabra_revision_hint, selection->revision_hint + ":revision:none");
  // The longer extension opens as well but gets no hint, so being Markdown is not sufficient.
  const auto other = f.dir / "note.markdown";
  write_file(other, "text");
  auto markdown = f.bridge->register_pdf_path(other, "d1");
  ASSERT_TRUE(markdown);
  EXPECT_FALSE(markdown->tabra_revision_hint);
}

// The checked read against a file that changes at each step in between.
TEST(ReaderSessions, CheckedReadRefusesEveryChangeOfTheFile) {
  // One change of the file or the activation, the step of the read at which it happens, and the
  // code the read must then return.
  struct Case {
    std::string name;
    ReaderCheckpoint at;
    std::function<void(Fixture&, const fs::path&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"untouched", ReaderCheckpoint::bytes_read, [](Fixture&, const fs::path&) {}, "ok"},
      {"mtime touched", ReaderCheckpoint::bytes_checked,
       [](Fixture&, const fs::path& p) { set_mtime(p, 1'600'000'000'123); }, "reader_file_changed"},
      {"same size and time, other bytes", ReaderCheckpoint::bytes_checked,
       [](Fixture&, const fs::path& p) {
         // The times are noted before the rewrite so that they can be put back afterwards.
         struct stat st {};
         ::stat(p.c_str(), &st);
         std::string bytes = reader::testing::read_file(p);
         // Flipping one bit of the middle byte changes the content and leaves the length as it
         // was.
         bytes[bytes.size() / 2] ^= 0x20;
         write_file(p, bytes);
         // Both times are restored to the nanosecond, so neither size nor modification time gives
         // the change away and the bytes themselves have to be compared.
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "reader_file_changed"},
      {"grown during the read", ReaderCheckpoint::bytes_read,
       [](Fixture&, const fs::path& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << "tail";
       },
       "reader_file_changed"},
      {"activation changed during the read", ReaderCheckpoint::bytes_read,
       [](Fixture& f, const fs::path&) { f.bridge->set_activation("d2"); },
       "reader_generation_retired"},
  };
  for (const auto& c : cases) {
    // Every case gets its own bridge and file, since a change made by one would spoil the next.
    Fixture f;
    f.bridge->set_activation("d1");
    const auto file = f.pdf("a.pdf", "content");
    // Set before the registration, so that the session is made with this time. The case that
    // touches the file uses a different one.
    set_mtime(file, 1'700'000'000'000);
    auto selection = f.bridge->register_pdf_path(file, "d1");
    ASSERT_TRUE(selection) << selection.error();
    // Installed after the registration, so the change falls within the read and not within the
    // making of the session.
    f.bridge->set_checkpoint([&](ReaderCheckpoint point) {
      if (point == c.at) c.change(f, file);
    });
    auto bytes = f.bridge->read_session_bytes(selection->session_id);
    EXPECT_EQ(code_of(bytes), c.expected) << c.name;
    if (bytes) {
      // Only the untouched case gets this far. It relies on make_pdf giving the same bytes for the
      // same label.
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), make_pdf("content"));
    }
  }
}

TEST(ReaderOpenIntents, DrainFailsBrokenFilesAndKeepsTheRestPending) {
  Fixture f;
  const auto good = f.pdf("good.pdf");
  const auto gone = f.pdf("gone.pdf");
  // Requests can be queued with no activation, while both files still exist.
  ASSERT_EQ(f.bridge->enqueue_open_paths({good.string(), gone.string()}, "open-with-warm").value(),
            2u);
  // Removed after it was queued, so the failure shows up when the queue is drained.
  fs::remove(gone);
  EXPECT_EQ(code_of(f.bridge->active_digest()), "reader_not_active");
  f.bridge->set_activation("d1");
  auto drained = f.bridge->drain_open_intents("d1");
  ASSERT_TRUE(drained) << drained.error();
  // Each request gets its own entry, in the order of queueing, so the broken file does not hide
  // the good one.
  ASSERT_EQ(drained->size(), 2u);
  EXPECT_EQ((*drained)[0]["status"], "success");
  EXPECT_EQ((*drained)[0]["selection"]["origin"], "open-with-warm");
  EXPECT_EQ((*drained)[0]["errorCode"], nullptr);
  EXPECT_EQ((*drained)[1]["status"], "error");
  EXPECT_EQ((*drained)[1]["errorCode"], "reader_file_unavailable");
  EXPECT_EQ((*drained)[1]["displayName"], "gone.pdf");
  // The broken one is failed; the good one stays until the UI completes it.
  EXPECT_EQ(f.bridge->store().pending_intent_count().value(), 1u);

  // Sessions used up: the intent is kept for a later drain.
  for (std::size_t i = 1; i < kViewerSessionLimit; ++i)
    ASSERT_TRUE(f.bridge->register_pdf_path(good, "d1"));
  drained = f.bridge->drain_open_intents("d1");
  ASSERT_TRUE(drained);
  // Unlike a missing file, a lack of sessions may pass, so the request is reported as an error and
  // still stays pending.
  EXPECT_EQ((*drained)[0]["errorCode"], "reader_session_limit");
  EXPECT_EQ(f.bridge->store().pending_intent_count().value(), 1u);
}

// Activation changes race registrations and releases: no session made
// under a digest outlives that digest.
TEST(ReaderConcurrency, NoSessionSurvivesTheDigestItWasMadeUnder) {
  Fixture f;
  const auto file = f.pdf("a.pdf");
  f.bridge->set_activation("g0");
  std::atomic<bool> stop{false};
  std::atomic<int> registered{0};
  // Counts sessions that are still there under a digest no longer active. A session that is simply
  // gone is the expected result of a change and is not counted.
  std::atomic<int> stale{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        // The digest may change before the next call. The registration is then refused and the
        // worker starts over.
        auto digest = f.bridge->active_digest();
        if (!digest) continue;
        auto selection = f.bridge->register_pdf_path(file, *digest);
        if (!selection) continue;
        ++registered;
        auto snapshot = f.bridge->session_snapshot(selection->session_id);
        if (!snapshot && snapshot.error() == "reader_generation_retired") ++stale;
        (void)f.bridge->release_viewport_source(selection->session_id);
      }
    });
  }
  // At least 400 changes, and on until the workers have registered some
  // sessions between them, however slowly this machine hashes.
  std::thread changer([&] {
    // Ends the wait for twenty registrations on a machine too slow to reach them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 1;
         i <= 400 || (registered.load() < 20 && std::chrono::steady_clock::now() < deadline); ++i) {
      // Three digests take turns, so each call is a real change and each digest comes back: "g0"
      // returns at i = 3. A session from its first time must not come to life again then. Every
      // fiftieth round also passes through having none.
      f.bridge->set_activation("g" + std::to_string(i % 3));
      if (i % 50 == 0) f.bridge->set_activation(std::nullopt);
      std::this_thread::yield();
    }
    // Set after the last change, so the workers register and release throughout the changes.
    stop = true;
  });
  changer.join();
  for (auto& worker : workers) worker.join();
  EXPECT_GT(registered.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  // This digest was not used before, so whatever was left over has to be cleared by the change.
  f.bridge->set_activation("final");
  EXPECT_EQ(f.bridge->session_count(), 0u);
}

// The lease table stays bounded: a kept lease first drops those a lease
// life older than itself, then the oldest while the table is full.
TEST(ReaderPersistenceLeases, AKeptLeaseDropsTheExpiredAndTheOldestPastTheLimit) {
  Fixture f;
  using std::chrono::seconds;
  // Made-up times, so the test need not wait for a lease to age. The hour keeps them clear of the
  // clock's zero point.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Keeps a lease whose session id is derived from its own id, so a lookup can tell which lease it
  // found.
  const auto keep = [&](const std::string& id, std::chrono::steady_clock::time_point at) {
    PersistenceLease lease;
    lease.session_id = "session-" + id;
    lease.taken_at = at;
    return f.bridge->keep_persistence_lease(id, lease).has_value();
  };
  // Gives the session id, or nullopt when no lease is held. A lookup that fails outright also
  // fails the test, so nullopt stands for absence.
  const auto held = [&](const std::string& id) -> std::optional<std::string> {
    auto lease = f.bridge->persistence_lease(id);
    EXPECT_TRUE(lease);
    if (!lease || !*lease) return std::nullopt;
    return (*lease)->session_id;
  };
  ASSERT_TRUE(keep("first", start));
  // One second short of a lease life after the first, so keeping this lease must not yet drop it.
  ASSERT_TRUE(keep("young", start + kPersistenceLeaseLife - seconds(1)));
  EXPECT_EQ(held("first"), "session-first");
  // A lease life after the first, it is gone and the younger one stays.
  ASSERT_TRUE(keep("op0", start + kPersistenceLeaseLife));
  // At the age of exactly one lease life the first is already dropped, while "young" is one second
  // old.
  EXPECT_EQ(held("first"), std::nullopt);
  EXPECT_EQ(held("young"), "session-young");
  // Full at the limit, a new lease pushes out the oldest, here "young":
  // with "young" and op0..op31 the table would hold one past the limit.
  for (std::size_t i = 1; i < kPersistenceLeaseLimit; ++i)
    ASSERT_TRUE(keep("op" + std::to_string(i), start + kPersistenceLeaseLife + seconds(i)));
  EXPECT_EQ(held("young"), std::nullopt);
  // The second oldest is still there, so just one lease was pushed out.
  EXPECT_EQ(held("op0"), "session-op0");
  const std::string last = "op" + std::to_string(kPersistenceLeaseLimit - 1);
  EXPECT_EQ(held(last), "session-" + last);
  // An unknown id is answered with an empty result, not with an error.
  EXPECT_EQ(held("unknown"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::desktop
