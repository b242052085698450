/*
 * Drives an identity registry in memory and checks the rules its entries keep: which calls mint an
 * identity, which carry one along, and which refuse and change nothing. Two tests replay long
 * pseudo-random runs against plain maps that serve as the expected answer. The observation tests
 * create, remove and replace real files under a fresh directory, and a probe tells the registry
 * whether an old path still exists. The fork test needs no disk, as its file port holds the bytes
 * in a string. Many tests call mark_flushed first, so that a later dirty flag can only come from
 * the step under test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/tests/kb_test_support.hpp"

namespace ostrel::kb::identity {
namespace {

namespace fs = std::filesystem;

const std::string kFp1 = "sha256:" + std::string(64, '1');
const std::string kFp2 = "sha256:" + std::string(64, '2');
constexpr std::string_view kUnknownType = "the declared object type is not one this store issues";

// Probes real files under a root the way the vault scope does: walk the
// parents without following links, then open the leaf with O_NOFOLLOW.
class DirProbe : public PathProbe {
 public:
  // The path asked about must have at least one segment, since the leaf is taken with back() after
  // the walk over the parents.
  explicit DirProbe(fs::path root) : root_(std::move(root)) {}
  StoreResult<bool> present(std::string_view rel) override {
    ++calls;
    fs::path p = root_;
    fs::path rel_path(rel);
    auto segments = std::vector<fs::path>(rel_path.begin(), rel_path.end());
    // Stops before the last segment: for "dir/x.md" only "dir" is checked here, and the leaf is
    // left to the open below.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      p /= segments[i];
      struct stat st {};
      // lstat looks at the link itself, so a symbolic link in the place of a parent folder is not
      // a directory and ends in the path-escape failure instead of being followed.
      if (::lstat(p.c_str(), &st) != 0) return false;
      if (!S_ISDIR(st.st_mode)) {
        return core::fail(
            rejected(StoreErrorCode::PathEscape, "resolved path escapes the vault root", rel));
      }
    }
    p /= segments.back();
    // A directory opens with O_RDONLY too, so it counts as present. O_NONBLOCK keeps the open from
    // waiting on a FIFO for a writer. A symbolic link at the leaf fails with ELOOP, which the code
    // below reports as an escape, not as absence.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Only a missing leaf means absent. Treating other errors as absent would let an identity move
    // away from a path that could not be examined.
    if (errno == ENOENT) return false;
    return core::fail(
        rejected(StoreErrorCode::PathEscape, "resolved path escapes the vault root", rel));
  }
  // Counts every question asked, including those that end in a failure; tests set it to zero
  // before the step they measure.
  int calls = 0;

 private:
  fs::path root_;
};

class IdentityOps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kb::testing::fresh_test_dir("identity-ops");
    registry_ = std::move(*IdentityRegistry::empty());
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  std::string id(std::string_view path) { return registry_.id_at(path).value_or("<none>"); }

  fs::path root_;
  IdentityRegistry registry_ = std::move(*IdentityRegistry::empty());
};

// Follows the revision counter: the first assign takes it from 0 to 1, a repeated assign leaves it
// and the dirty flag alone, and assign_fresh takes it to 2 and stamps that number on the entry it
// replaces.
TEST_F(IdentityOps, AssignKeepsAndFreshReplaces) {
  EXPECT_FALSE(registry_.dirty());
  auto first = registry_.assign("a.md", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_uuid_v4_text(*first));
  EXPECT_EQ(registry_.file().revision, 1u);
  registry_.mark_flushed();
  EXPECT_EQ(*registry_.assign("a.md", "nonsense"), *first);  // type not looked at when tracked
  EXPECT_FALSE(registry_.dirty());
  auto fresh = registry_.assign_fresh("a.md", "vault-document");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(registry_.file().revision, 2u);
  EXPECT_EQ(registry_.file().entries.at("a.md"),
            (IdentityEntry{*fresh, 2, "vault-document", std::nullopt}));
  EXPECT_TRUE(registry_.dirty());
  // The replaced identity must stop resolving even though its path is still tracked.
  EXPECT_FALSE(registry_.require_rel(*first));
  EXPECT_EQ(*registry_.require_rel(*fresh), "a.md");
}

// A repeatable run of numbers below a bound, and a map's member drawn with
// them.
struct Draws {
  // The state of the generator. The same starting value gives the same run, so a failing step can
  // be reproduced.
  std::uint64_t seed;
  std::size_t operator()(std::size_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The multiplier and the increment are both odd, so the lowest bit of the seed just flips on
    // every call. The shift drops the low 33 bits, which repeat too soon to be useful. The bound
    // must not be zero.
    return static_cast<std::size_t>((seed >> 33) % n);
  }
  template <class Map>
  auto pick(Map& map) {
    // Needs a map that is not empty, since the draw takes a remainder by its size. The step is
    // linear in the map's size.
    return std::next(map.begin(), static_cast<std::ptrdiff_t>((*this)(map.size())));
  }
};

// The lookup by identity stays current through many renames, releases and
// fresh identities, in a registry large enough that removals shift the
// lookup's runs: every identity left resolves to its path, every one gone
// to nothing.
TEST_F(IdentityOps, IdentityLookupStaysCurrentThroughChurn) {
  std::map<std::string, std::string> by_id;  // stableId -> path
  std::vector<std::string> gone;
  for (int i = 0; i < 3000; ++i) {
    // Spreads the notes over seven folders: number 10 becomes "f3/n10.md".
    const std::string path = "f" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md";
    by_id[*registry_.assign(path, std::nullopt)] = path;
  }
  // Asking once before the churn matters: a lookup first built after the changes would be right
  // even if no change kept it up to date.
  ASSERT_TRUE(registry_.require_rel(by_id.begin()->first));  // the lookup is built
  Draws next{12345};
  for (int step = 0; step < 4000; ++step) {
    auto it = next.pick(by_id);
    // Both strings are copied because two of the cases below erase the map node that holds them
    // and still need the values.
    const std::string id = it->first, path = it->second;
    switch (next(3)) {
      case 0: {
        // The step number makes each target unused, so a rename never replaces another tracked
        // entry, and exactly one entry moves.
        const std::string to = "moved/" + std::to_string(step) + ".md";
        ASSERT_EQ(*registry_.carry_through_rename(path, to), 1u);
        it->second = to;
        break;
      }
      case 1:
        ASSERT_EQ(registry_.release(path).size(), 1u);
        gone.push_back(id);
        by_id.erase(it);
        break;
      default: {
        // The path stays tracked while its identity changes, so the old identity joins those that
        // must not resolve and the new one takes over the path.
        auto fresh = registry_.assign_fresh(path, std::nullopt);
        ASSERT_TRUE(fresh);
        gone.push_back(id);
        by_id.erase(it);
        by_id[*fresh] = path;
        break;
      }
    }
  }
  for (const auto& [id, path] : by_id) {
    auto found = registry_.require_rel(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(*found, path);
  }
  for (const auto& id : gone) EXPECT_FALSE(registry_.require_rel(id)) << id;
  // The loops above would not notice an entry that the registry kept by mistake; the equal count
  // does.
  EXPECT_EQ(registry_.file().entries.size(), by_id.size());
}

// Renames of files and folders against a plain reference, in a tree whose
// names share prefixes with bytes on both sides of "/" ("a.md", "a.md-1",
// "a.md 2", "a.md/x", "a.md0"), some runs longer than a rename steps over:
// after every rename each path holds the identity the reference says.
TEST_F(IdentityOps, RenamesMatchAReferenceAmongNamesSharingPrefixes) {
  // Starts with 3 stems, 16 tails and 4 suffixes, which makes 192 distinct paths. Many are tracked
  // both as a name of their own and as the parent of others, such as "d/a/y" and "d/a/y/z".
  std::map<std::string, std::string> reference;  // path -> stableId
  const std::vector<std::string> stems = {"a", "a.md", "b"};
  const std::vector<std::string> tails = {"",   "-1", "-2", " 2", "!", ".bak", "+", ",",
                                          "-3", "-4", "-5", "-6", "0", "z",    "~", "中"};
  for (const auto& stem : stems) {
    for (const auto& tail : tails) {
      for (const std::string below : {"", "/x", "/y/z", "/y"}) {
        const std::string path = "d/" + stem + tail + below;
        reference[path] = *registry_.assign(path, std::nullopt);
      }
    }
  }
  Draws next{99};
  for (int step = 0; step < 600; ++step) {
    // A tracked path, or one that only prefixes tracked ones.
    auto it = next.pick(reference);
    std::string from = it->first;
    // One draw in four cuts the last byte. "d/a!" becomes "d/a", which is tracked and has
    // children, while "d/a-1" becomes "d/a-", which only prefixes other names and must move
    // nothing.
    if (next(4) == 0) from = from.substr(0, from.size() - 1);
    // A cut such as "d/a/x" to "d/a/" leaves a trailing slash, which is no name to rename, so the
    // step is skipped.
    if (from.empty() || from.back() == '/') continue;
    // Keeps the last segment under a folder new to this step: "d/a.md/y" at step 7 goes to "e7/y".
    // The target can therefore neither be tracked already nor lie inside the source.
    const std::string to = "e" + std::to_string(step) + "/" + from.substr(from.rfind('/') + 1);
    std::map<std::string, std::string> expected;
    std::size_t moved = 0;
    for (const auto& [path, id] : reference) {
      // A path moves if it is the source or continues it with a slash. From "d/a" this takes
      // "d/a/x" but not "d/a.md" or "d/a0".
      const bool moves = path == from || (path.starts_with(from) && path.size() > from.size() &&
                                          path[from.size()] == '/');
      moved += moves ? 1 : 0;
      // Swaps the leading part and keeps the rest: with "d/a" going to "e7/a", "d/a/y/z" becomes
      // "e7/a/y/z".
      expected[moves ? to + path.substr(from.size()) : path] = id;
    }
    // The returned count is compared first; the full comparison below then also catches entries
    // that moved wrongly or should have stayed.
    ASSERT_EQ(*registry_.carry_through_rename(from, to), moved) << from;
    reference = std::move(expected);
    std::map<std::string, std::string> actual;
    for (const auto& [path, entry] : registry_.file().entries) actual[path] = entry.stable_id;
    ASSERT_EQ(actual, reference) << "after " << from << " -> " << to;
  }
}

// What release hands back outlives the entries it took: long paths (kept
// outside the map's nodes) and short ones, a file and a folder's files.
TEST_F(IdentityOps, ReleaseReturnsThePathsAndIdentitiesItTook) {
  const std::vector<std::string> files = {
      "a.md", "notes/a-rather-long-name-for-one-note-of-the-vault.md",
      "notes/a-rather-long-name-for-one-note-of-the-vault.md/inner-file-with-a-long-name.md"};
  std::vector<std::pair<std::string, std::string>> assigned;
  for (const auto& path : files) assigned.emplace_back(path, *registry_.assign(path, std::nullopt));
  EXPECT_EQ(registry_.release(files[0]),
            (std::vector<std::pair<std::string, std::string>>{assigned[0]}));
  // The second file is also the parent of the third, so one release takes both and returns the
  // parent first.
  EXPECT_EQ(registry_.release(files[1]),
            (std::vector<std::pair<std::string, std::string>>{assigned[1], assigned[2]}));
  EXPECT_TRUE(registry_.file().entries.empty());
}

TEST_F(IdentityOps, RefusalsChangeNothing) {
  // The type is matched by exact case: "vault-document" is accepted by assign_fresh in an earlier
  // test, and the capitalised form is refused.
  auto bad_type = registry_.mint("a.md", "Vault-Document");
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error(),
            StoreError::make(StoreErrorCode::Internal, std::string(kUnknownType)));
  auto reserved = registry_.assign(".ostrel/objectref-registry.json", std::nullopt);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(code_text(reserved.error().code()), "protected");
  EXPECT_FALSE(registry_.assign_fresh("../x", std::nullopt));
  EXPECT_FALSE(registry_.reinstate("a.md", "not-a-uuid"));
  EXPECT_EQ(registry_.reinstate("a.md", "x").error().message(),
            "the identity to reinstate is not a UUIDv4");
  // The counter is still at zero, so no refused call used up a revision number before it failed.
  EXPECT_EQ(registry_.file().revision, 0u);
  EXPECT_TRUE(registry_.file().entries.empty());
  EXPECT_FALSE(registry_.dirty());
  auto missing = registry_.require_rel("11111111-2222-4333-8444-555555555555");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            StoreError::make(StoreErrorCode::NotFound, "no document carries this identity"));
}

TEST_F(IdentityOps, InitialIdentityMustBeUnused) {
  const std::string proposed = "abcdef01-2345-4678-9abc-def012345678";
  // The proposed text has the version digit 4 at the start of its third group and the variant
  // digit 9 at the start of its fourth, as a UUIDv4 needs.
  ASSERT_EQ(*registry_.assign_initial("a.md", std::nullopt, proposed), proposed);
  EXPECT_EQ(registry_.file().entries.at("a.md").revision, 1u);
  auto again = registry_.assign_initial("b.md", std::nullopt, proposed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), corrupt("initial identity must be a previously unused UUIDv4"));
  // This one is unused and well formed, but its third group starts with 1, so it is refused for
  // its version alone.
  EXPECT_FALSE(
      registry_.assign_initial("b.md", std::nullopt, "11111111-2222-1333-8444-555555555555"));
  // Exact-text comparison: the same id in upper case passes.
  std::string upper = proposed;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(registry_.assign_initial("b.md", std::nullopt, upper));
  // Path and identity would both pass here; the type "note" is what is refused. With two successes
  // before it, the revision ends at 2.
  EXPECT_FALSE(registry_.assign_initial("c.md", "note", "99999999-2345-4678-9abc-def012345678"));
  EXPECT_EQ(registry_.file().revision, 2u);
}

TEST_F(IdentityOps, ObservationRecognisesOutsideMoves) {
  DirProbe probe(root_);
  touch("old.md");
  auto original = *registry_.assign_observed(probe, "old.md", kFp1, std::nullopt);
  EXPECT_EQ(registry_.file().entries.at("old.md").fingerprint, kFp1);
  registry_.mark_flushed();

  // Same fingerprint: no change. No fingerprint: it is removed.
  EXPECT_EQ(*registry_.assign_observed(probe, "old.md", kFp1, std::nullopt), original);
  EXPECT_FALSE(registry_.dirty());
  // The identity survives the loss of its fingerprint; only the entry's content record changes,
  // which is enough to make the registry dirty.
  EXPECT_EQ(*registry_.assign_observed(probe, "old.md", std::nullopt, std::nullopt), original);
  EXPECT_TRUE(registry_.dirty());
  EXPECT_FALSE(registry_.file().entries.at("old.md").fingerprint);
  registry_.update_fingerprint("old.md", kFp1);
  EXPECT_EQ(registry_.file().entries.at("old.md").fingerprint, kFp1);

  // Still present with equal content: a copy gets a new identity.
  touch("copy.md");
  auto copy = *registry_.assign_observed(probe, "copy.md", kFp1, std::nullopt);
  EXPECT_NE(copy, original);
  EXPECT_EQ(registry_.file().entries.at("copy.md").fingerprint, kFp1);
  // Two identities were given out, so the counter is at 2. The fingerprint changes in between did
  // not raise it.
  EXPECT_EQ(registry_.file().revision, 2u);

  // Renamed outside: the old path is gone, the identity follows.
  fs::remove(root_ / "old.md");
  touch("new.md");
  // Two entries carry this fingerprint, "old.md" and "copy.md". The copy is still on disk, which
  // leaves "old.md" as the single vanished candidate, so its identity moves. The revision stays at
  // 2 because nothing new was minted.
  EXPECT_EQ(*registry_.assign_observed(probe, "new.md", kFp1, std::nullopt), original);
  EXPECT_FALSE(registry_.id_at("old.md"));
  EXPECT_EQ(registry_.file().revision, 2u);
  EXPECT_EQ(*registry_.require_rel(original), "new.md");
}

TEST_F(IdentityOps, TwoVanishedTwinsGiveANewIdentity) {
  DirProbe probe(root_);
  touch("a.md");
  auto a = *registry_.assign_observed(probe, "a.md", kFp2, std::nullopt);
  // No file is ever created at "b.md", so once "a.md" is removed both entries count as vanished.
  auto b = *registry_.assign_observed(probe, "b.md", kFp2, std::nullopt);  // a.md still there
  EXPECT_NE(a, b);
  fs::remove(root_ / "a.md");
  probe.calls = 0;
  auto c = *registry_.assign_observed(probe, "c.md", kFp2, std::nullopt);
  // With two vanished candidates there is no telling which one moved, so the new path gets its own
  // identity and both old entries stay.
  EXPECT_EQ(probe.calls, 2);  // both twins are probed, neither moves
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(id("a.md"), a);
  EXPECT_EQ(id("b.md"), b);
  // Unrelated fingerprints are never probed.
  probe.calls = 0;
  // Only the probe count matters here, not the identity it assigns.
  (void)registry_.assign_observed(probe, "d.md", kFp1, std::nullopt);
  // Entries are narrowed down by fingerprint before the disk is touched; none carries this one, so
  // no probe is spent.
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(IdentityOps, ProbeFailuresEndObservationUnchanged) {
  DirProbe probe(root_);
  touch("dir/x.md");
  // The later steps keep this entry and change only what lies on disk at its path, going through
  // the probe's outcomes one by one.
  auto original = *registry_.assign_observed(probe, "dir/x.md", kFp1, std::nullopt);
  // The old path now names a directory: present, so the new path is a copy.
  fs::remove(root_ / "dir/x.md");
  fs::create_directory(root_ / "dir/x.md");
  EXPECT_NE(*registry_.assign_observed(probe, "y.md", kFp1, std::nullopt), original);
  // Its parent is now a file: the probe fails and nothing changes.
  fs::remove_all(root_ / "dir");
  std::ofstream(root_ / "dir") << "file";
  // This is a copy, not a reference, so it can show whether the failed call altered anything,
  // revision included.
  const auto before = registry_.file();
  auto failed = registry_.assign_observed(probe, "z.md", kFp1, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(code_text(failed.error().code()), "path-escape");
  EXPECT_EQ(registry_.file(), before);
  // A symbolic link at the old path fails the same way.
  fs::remove(root_ / "dir");
  fs::create_directory(root_ / "dir");
  // The link's target does not matter: the probe refuses to follow it whether or not that file
  // exists.
  fs::create_symlink("/etc/hostname", root_ / "dir/x.md");
  EXPECT_EQ(code_text(registry_.assign_observed(probe, "z.md", kFp1, std::nullopt).error().code()),
            "path-escape");
  EXPECT_FALSE(registry_.id_at("z.md"));
}

TEST_F(IdentityOps, ReinstateAndReferences) {
  const std::string kept = "abcdef01-2345-4678-9abc-def012345678";
  ASSERT_TRUE(registry_.reinstate("a.md", kept));
  EXPECT_EQ(registry_.file().revision, 1u);
  registry_.mark_flushed();
  // Reinstating the pair that is already there is a no-op: neither the dirty flag nor the revision
  // changes.
  ASSERT_TRUE(registry_.reinstate("a.md", kept));
  EXPECT_FALSE(registry_.dirty());
  EXPECT_EQ(registry_.file().revision, 1u);
  EXPECT_EQ(*registry_.reference_identity(kept), kept);
  EXPECT_FALSE(registry_.reference_identity("unknown"));

  auto other = *IdentityRegistry::empty();
  auto empty = *IdentityRegistry::empty();
  // Two registries without entries have nothing in common; sharing takes at least one equal
  // identity.
  EXPECT_FALSE(other.shares_stable_id_with(empty));
  ASSERT_TRUE(other.reinstate("elsewhere.md", kept));
  // The shared identity sits at "a.md" here and at "elsewhere.md" there, so the comparison goes by
  // identity and not by path.
  EXPECT_TRUE(registry_.shares_stable_id_with(other));
  EXPECT_FALSE(registry_.shares_stable_id_with(empty));
}

TEST_F(IdentityOps, RenamesCarryDescendants) {
  // In byte order "-" comes before "/", so "notes-old.md" sorts between "notes" and "notes/a.md".
  // A rename that stopped at the first name outside the folder would miss the child.
  for (std::string p : {"notes", "notes/a.md", "notes-old.md", "archive/notes"})
    ASSERT_TRUE(registry_.assign(p, std::nullopt));
  const auto dir_id = id("notes");
  const auto child_id = id("notes/a.md");
  const auto revision = registry_.file().revision;
  registry_.mark_flushed();
  EXPECT_EQ(*registry_.carry_through_rename("untracked", "elsewhere"), 0u);
  EXPECT_FALSE(registry_.dirty());
  // Counts the entries that moved, the folder and its note, and not the entry they replaced at the
  // target.
  EXPECT_EQ(*registry_.carry_through_rename("notes", "archive/notes"), 2u);
  EXPECT_EQ(id("archive/notes"), dir_id);  // the old entry there is replaced
  EXPECT_EQ(id("archive/notes/a.md"), child_id);
  EXPECT_FALSE(registry_.id_at("notes/a.md"));
  EXPECT_TRUE(registry_.id_at("notes-old.md"));
  // Carrying identities along marks the registry dirty but gives out nothing new, so the revision
  // stays.
  EXPECT_EQ(registry_.file().revision, revision);
  EXPECT_EQ(*registry_.require_rel(child_id), "archive/notes/a.md");
  // The source is not tracked itself but has tracked entries below it; the reserved target is
  // refused all the same.
  EXPECT_FALSE(registry_.carry_through_rename("archive", ".ostrel/x"));

  ASSERT_TRUE(registry_.assign("a", std::nullopt));
  ASSERT_TRUE(registry_.assign("a/b", std::nullopt));
  ASSERT_TRUE(registry_.assign("ab/c", std::nullopt));
  // Neither "a" itself nor "ab/c", which shares only the first letter, counts as a descendant.
  EXPECT_EQ(registry_.tracked_descendants("a"), std::vector<std::string>{"a/b"});

  // A target inside the source loses no entry that is still to move.
  const auto a = id("a");
  const auto ab = id("a/b");
  // Here "a" goes to "a/b" and "a/b" goes to "a/b/b". Writing the first before lifting out the
  // second would overwrite an identity that still has to move.
  EXPECT_EQ(*registry_.carry_through_rename("a", "a/b"), 2u);
  EXPECT_EQ(id("a/b"), a);
  EXPECT_EQ(id("a/b/b"), ab);
  EXPECT_EQ(*registry_.require_rel(ab), "a/b/b");
}

TEST_F(IdentityOps, CopiesInheritAttachmentOwners) {
  const auto src = *registry_.assign("src.md", std::nullopt);
  EXPECT_EQ(*registry_.attachment_owners(src), std::vector<std::string>{src});
  const auto copy1 = *registry_.assign_fresh("copy1.md", std::nullopt);
  ASSERT_TRUE(registry_.inherit_attachment_owners("src.md", "copy1.md"));
  // The inherited owner comes first and the document's own identity last, so a copy can still
  // reach attachments that belong to its source.
  EXPECT_EQ(*registry_.attachment_owners(copy1), (std::vector<std::string>{src, copy1}));
  const auto copy2 = *registry_.assign_fresh("copy2.md", std::nullopt);
  ASSERT_TRUE(registry_.inherit_attachment_owners("copy1.md", "copy2.md"));
  // Identities are random, so the order of the two inherited ones is not known beforehand. The
  // test sorts them and then adds the copy's own at the end, since that one is not sorted in with
  // them.
  std::vector<std::string> sorted{src, copy1};
  std::sort(sorted.begin(), sorted.end());
  sorted.push_back(copy2);
  EXPECT_EQ(*registry_.attachment_owners(copy2), sorted);
  EXPECT_EQ(registry_.inherit_attachment_owners("none.md", "copy2.md").error().message(),
            "copy source has no identity");
  EXPECT_EQ(registry_.inherit_attachment_owners("src.md", "none.md").error().message(),
            "copy target has no identity");
  EXPECT_EQ(
      code_text(registry_.attachment_owners("11111111-2222-4333-8444-555555555555").error().code()),
      "not-found");
}

TEST_F(IdentityOps, AttachmentDirectoriesByNameAndMark) {
  const auto doc = *registry_.assign("notes/My Trip!!.md", std::nullopt);
  // The expected name is built from the path's stem and the identity: "My Trip!!.md" gives
  // "My-Trip", followed by a dash and the identity.
  EXPECT_TRUE(registry_.is_attachment_dir("attachments/My-Trip-" + doc));
  EXPECT_FALSE(registry_.is_attachment_dir("Attachments/My-Trip-" + doc));
  EXPECT_FALSE(registry_.is_attachment_dir("attachments/"));
  ASSERT_TRUE(registry_.carry_through_rename("notes/My Trip!!.md", "notes/renamed.md"));
  EXPECT_FALSE(registry_.is_attachment_dir("attachments/My-Trip-" + doc));  // cache was reset
  EXPECT_TRUE(registry_.is_attachment_dir("attachments/renamed-" + doc));
  registry_.mark_flushed();
  // A mark makes a directory count even when its name matches no tracked document, and it must be
  // written out, hence the dirty flag. Marking it again changes nothing.
  registry_.mark_attachment_dir("attachments/");
  EXPECT_TRUE(registry_.dirty());
  EXPECT_TRUE(registry_.is_attachment_dir("attachments/"));
  registry_.mark_flushed();
  registry_.mark_attachment_dir("attachments/");
  EXPECT_FALSE(registry_.dirty());
}

TEST(AttachmentDir, SafeStemRules) {
  const std::string id = "abcdef01-2345-4678-9abc-def012345678";
  struct Case {
    std::string path;
    std::string stem;
  };
  // The folder and the last extension go, other characters turn into single dashes, and dashes at
  // the ends are trimmed: "a.tar.gz" gives "a-tar". A leading dot starts no extension, so
  // ".bashrc" keeps its name. Text that leaves nothing, or is not valid UTF-8, becomes "note". The
  // limit is 80 characters and not bytes: "é" with 90 letters after it keeps 79 of them.
  const std::vector<Case> cases = {
      {"a/My Trip!!.md", "My-Trip"},
      {"--x__y--.md", "x__y"},
      {"旅行 笔记.md", "旅行-笔记"},
      {"a.tar.gz", "a-tar"},
      {".bashrc", "bashrc"},
      {"dir/", "dir"},
      {"!!!.md", "note"},
      {"", "note"},
      {"..", "note"},
      {"bad\xff.md", "note"},
      {std::string(100, 'x') + "!" + std::string(30, 'y') + ".md", std::string(80, 'x')},
      {std::string(119, 'x') + "!" + std::string(30, 'y'), std::string(80, 'x')},
      {"é" + std::string(90, 'x'), "é" + std::string(79, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attachment_dir(c.path, id), "attachments/" + c.stem + "-" + id) << c.path;
}

// Keeps the registry file as a string and can be told to refuse a write, so a fork can be tested
// on both outcomes.
class MemoryIo : public RegistryFileIo {
 public:
  StoreResult<std::optional<std::string>> read_bounded(std::string_view rel) override {
    EXPECT_EQ(rel, kRegistryPath);
    return live;
  }
  StoreStatus flush_ordinary(IdentityRegistry& registry) override {
    ++flushes;
    // Returns before anything is touched: the stored bytes, the registry's legacy bytes and its
    // dirty flag all stay as they were.
    if (refuse) return core::fail(StoreError::make(StoreErrorCode::WriteFailed, "refused"));
    live = *registry.pretty_bytes();
    registry.drop_legacy_bytes();
    registry.mark_flushed();
    return {};
  }
  // Empty until a write succeeds or a test fills it, which is how a vault without a registry file
  // looks to the reader.
  std::optional<std::string> live;
  int flushes = 0;
  bool refuse = false;
};

TEST_F(IdentityOps, ForkRekeysEveryIdentity) {
  const auto a = *registry_.assign("a.md", std::nullopt);
  const auto b = *registry_.assign("b.md", std::nullopt);
  MemoryIo io;
  const auto before = registry_.file();
  // Nothing has been stored yet, so the fork is refused before any identity changes.
  auto unflushed = registry_.fork_copy(io);
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error(), corrupt("cannot fork a vault without a durable identity registry"));
  EXPECT_EQ(registry_.file(), before);

  // An older reference that resolved to a through an alias.
  auto with_alias = before;
  with_alias.reference_aliases["legacy-ref"] = a;
  registry_ = IdentityRegistry::adopt(with_alias, std::nullopt);
  io.live = *registry_.pretty_bytes();
  const std::string durable = *io.live;
  io.refuse = true;
  auto refused = registry_.fork_copy(io);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(registry_.dirty());  // forked in memory, still to be written
  // The bytes from before the fork are still held after the refused write, so the earlier state is
  // not lost while the forked one waits to be written.
  EXPECT_EQ(registry_.legacy_bytes(), durable);

  // Starts again from the state before the fork. The refused attempt left the stored bytes alone,
  // so the port needs no reset.
  registry_ = IdentityRegistry::adopt(with_alias, std::nullopt);
  io.refuse = false;
  auto instance = registry_.fork_copy(io);
  ASSERT_TRUE(instance);
  EXPECT_NE(*instance, before.vault_instance_id);
  const auto& f = registry_.file();
  // The whole fork costs one revision: two assigns brought it to 2, and both re-keyed entries
  // carry 3.
  EXPECT_EQ(f.revision, before.revision + 1);
  const auto na = f.entries.at("a.md").stable_id;
  const auto nb = f.entries.at("b.md").stable_id;
  EXPECT_NE(na, a);
  EXPECT_NE(nb, b);
  EXPECT_EQ(f.entries.at("a.md").revision, f.revision);
  EXPECT_EQ(f.entries.at("b.md").revision, f.revision);
  // The three are the older "legacy-ref" and one for each replaced identity, so references made
  // before the fork still resolve.
  EXPECT_EQ(f.reference_aliases.size(), 3u);
  EXPECT_EQ(f.reference_aliases.at(a), na);
  EXPECT_EQ(f.reference_aliases.at(b), nb);
  // This alias led to the old identity of "a.md"; after the fork it must give the new one and not
  // stop at the replaced one.
  EXPECT_EQ(*registry_.reference_identity("legacy-ref"), na);
  EXPECT_EQ(*registry_.reference_identity(a), na);
  // The replaced identity stays on as an owner ahead of the new one, so attachments kept under it
  // remain reachable.
  EXPECT_EQ(*registry_.attachment_owners(na), (std::vector<std::string>{a, na}));
  EXPECT_FALSE(registry_.dirty());
  // The flushed file passes the load checks.
  EXPECT_TRUE(IdentityRegistry::from_bytes(*io.live));
}

}  // namespace
}  // namespace ostrel::kb::identity
