// Listings, observation and move destinations against odd real trees.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/registry_fold.hpp"
#include "contexts/knowledge-base/store/store_records.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace ostrel::kb {
namespace {

using testing::TempDir;
using testing::write_file;

// Gives each test its own temporary vault and one store opened on it before the body runs. The
// tests then change the tree directly on disk, so every listing has to reflect the files as they
// are at the call. The store is declared after the directory and is therefore destroyed before it.
struct StoreList : ::testing::Test {
  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  // A fatal failure here makes gtest skip the test body, so the tests can dereference the store
  // without checking it.
  void SetUp() override {
    auto opened = DocumentStore::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().to_json_text();
    store = std::move(*opened);
  }
  // Goes through the observing list call, so it also issues identities for the files it meets. A
  // failed listing is recorded as a failure and gives an empty vector, so callers need no check of
  // their own.
  std::vector<std::string> names(std::optional<std::string_view> sub = std::nullopt) {
    auto nodes = store->list(sub);
    EXPECT_TRUE(nodes) << nodes.error().to_json_text();
    std::vector<std::string> out;
    if (nodes)
      for (const auto& n : *nodes) out.push_back(n.name);
    return out;
  }
};

// The listing's reply is written as text without a value tree; its bytes
// must be exactly the tree's own dump, for every shape a node takes.
TEST(StoreListText, ListingTextIsTheTreeDumpByteForByte) {
  VaultTreeNode note;
  note.created_ms = 1700000000000;
  note.rel_path = "笔记/会议 \"notes\"\\ tab\t.md";
  note.name = "会议 \"notes\"\\ tab\t.md";
  note.byte_size = 1100;
  note.modified_ms = 1700000000123;
  note.revision_hint = "1700000000123:1100";
  note.object_ref = VaultDocumentObjectRefV1{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                             std::string("1700000000123:1100")};
  VaultTreeNode folder;
  // The space after \x7f is needed: a hex escape takes every hex digit that follows, and the
  // letter e is one. The bytes \xcc\x81 are a combining acute accent, so the visible letter is two
  // code points that must be written as they stand.
  folder.rel_path = "a/\x01\x1f\x7f e\xcc\x81";
  folder.name = "\x01\x1f\x7f e\xcc\x81";
  folder.directory = true;
  VaultTreeNode link;
  link.rel_path = "link";
  link.name = "link";
  link.symlink = true;
  link.modified_ms = 0;
  // The hint inside the reference and the node's own hint are separate fields, so both are
  // cleared. This leaves a node that has a reference but null for everything optional around it.
  VaultTreeNode unhinted = note;
  unhinted.object_ref->revision_hint.reset();
  unhinted.revision_hint.reset();
  unhinted.byte_size.reset();
  // The empty list, a single node and longer lists cover the brackets and the commas between
  // elements as well as the node shapes.
  const std::vector<std::vector<VaultTreeNode>> cases = {
      {}, {note}, {folder, link}, {note, folder, link, unhinted}};
  for (const auto& nodes : cases) {
    auto text = to_json_text(nodes);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, to_json(nodes).dump());
  }
  // Text that is not UTF-8 is left to the tree, which reports it.
  VaultTreeNode broken = note;
  // The byte 0xff can't occur in UTF-8. The bad node stands second, after a good one, so a text
  // already partly written must still be refused as a whole.
  broken.name = "bad\xff.md";
  EXPECT_FALSE(to_json_text({note, broken}));
}

// A byte read streams its bytes as numbers; these are its bytes at rest in
// the reply, for a path with every kind of escape.
TEST(StoreListText, ByteReadTextKeepsItsBytes) {
  VaultBinaryContent content;
  content.object_ref = VaultDocumentObjectRefV1{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                                std::string("1700000000123:3")};
  content.rel_path = "图/a \"b\"\\\x01.png";
  // Both ends of the byte range: 255 would come out as -1 if the bytes were ever treated as
  // signed.
  content.bytes = {0, 7, 255};
  content.byte_size = 3;
  content.modified_ms = 1700000000123;
  content.revision_hint = "1700000000123:3";
  EXPECT_EQ(
      content.to_json_text(),
      R"({"objectRef":{"schemaVersion":1,"namespace":"ostrel.knowledge",)"
      R"("objectType":"vault-document","ownerContext":"knowledge",)"
      R"("stableId":"0f8fad5b-d9cb-469f-a165-70867728950e","revisionHint":"1700000000123:3"},)"
      R"("relPath":"图/a \"b\"\\\u0001.png","bytes":[0,7,255],"byteSize":3,)"
      R"("modifiedMs":1700000000123,"revisionHint":"1700000000123:3"})");
  // The second half takes the edge values: no bytes gives an empty array, no hint gives null, and
  // a path that is not UTF-8 is written as an empty string rather than refusing the reply as a
  // listing does. The byteSize stays 3 because it is written from its own field, not counted from
  // the bytes.
  content.bytes.clear();
  content.rel_path = "bad\xff";
  content.object_ref.revision_hint.reset();
  EXPECT_EQ(content.to_json_text(),
            R"({"objectRef":{"schemaVersion":1,"namespace":"ostrel.knowledge",)"
            R"("objectType":"vault-document","ownerContext":"knowledge",)"
            R"("stableId":"0f8fad5b-d9cb-469f-a165-70867728950e","revisionHint":null},)"
            R"("relPath":"","bytes":[],"byteSize":3,)"
            R"("modifiedMs":1700000000123,"revisionHint":"1700000000123:3"})");
}

// Builds one folder holding nearly every kind of entry a real tree can have, then checks which
// survive the listing, in what order, and which stay out even when hidden entries are shown.
TEST_F(StoreList, OddTreeIsListedSortedAndSafe) {
  for (const char* n : {"b.md", "B.md", "a.md", "note2.md", "note10.md", "ä.md", ".hidden.md"})
    write_file(dir / n, n);
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_directories(dir / ".ostrel");
  std::filesystem::create_directories(dir / ".git");
  write_file(dir / ".OSTREL-PROPERTIES.JSON", "{}");
  // The links differ only in where they lead. in-link and sub/back-link resolve inside the vault
  // and are listed; out-link, up-link and sub/out-link leave it and are dropped. From sub, one
  // ".." reaches the vault root and the second climbs above it.
  ASSERT_EQ(::symlink("a.md", (dir / "in-link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (dir / "out-link").c_str()), 0);
  ASSERT_EQ(::symlink("../x", (dir / "up-link").c_str()), 0);
  ASSERT_EQ(::symlink("../a.md", (dir / "sub/back-link").c_str()), 0);
  ASSERT_EQ(::symlink("../../a.md", (dir / "sub/out-link").c_str()), 0);
  // Opening a fifo for reading normally blocks until a writer comes, so a listing that opened this
  // entry like a file could hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  // sun_path is a short fixed array. Requiring strictly less than its size keeps the terminating
  // null that the zeroed address already holds.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  write_file(dir / std::string("bad-\xff.md"), "x");
  std::string cjk;
  // The character takes three bytes in UTF-8, so 85 of them make 255, the longest name the usual
  // Linux file systems accept.
  for (int i = 0; i < 85; ++i) cjk += "文";  // 255 bytes
  write_file(dir / cjk, "cjk");

  // The order is by bytes, not by language or number: B (0x42) comes before a (0x61), note10
  // before note2 because 1 sorts before 2, and the non-ASCII names come last. The hidden entries,
  // the fifo, the socket, the name that is not UTF-8 and the links out of the vault are absent.
  const std::vector<std::string> expected = {"B.md",     "a.md", "b.md", "in-link", "note10.md",
                                             "note2.md", "sub",  "ä.md", cjk};
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(names(std::string_view("sub")), std::vector<std::string>{"back-link"});
  // The flag opens ordinary dot entries such as .git, but the store's own folder and properties
  // file stay out under either setting, the latter even though it is spelled in upper case here.
  store->set_show_hidden(true);
  auto shown = names();
  EXPECT_NE(std::find(shown.begin(), shown.end(), ".hidden.md"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), ".git"), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), ".ostrel"), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), ".OSTREL-PROPERTIES.JSON"), shown.end());
  ::close(sock);

  auto nodes = store->list(std::nullopt);
  ASSERT_TRUE(nodes);
  for (const auto& n : *nodes) {
    if (n.name == "in-link") {
      EXPECT_TRUE(n.symlink);
      EXPECT_FALSE(n.object_ref);
    }
    if (n.name == cjk) {
      ASSERT_TRUE(n.object_ref);
      EXPECT_EQ(n.object_ref->revision_hint, n.revision_hint);
    }
  }
  // Hidden entries are still shown at this point, so the refusal comes from the folder being
  // protected and not from the flag.
  EXPECT_EQ(store->list(std::string_view(".ostrel")).error().code(), StoreErrorCode::Protected);
}

// Folders listed together, read on several threads, answer each as it
// answers alone, in their order, hidden entries by the flag; the first
// folder that cannot be listed gives the error.
TEST_F(StoreList, FoldersListedTogetherAnswerEachAsItDoesAlone) {
  for (const char* n : {"b.md", "a.md", ".hidden.md", "x.txt", "sub/c.md", "sub/d.pdf",
                        "sub/deep/e.md", "sub/deep/.h/f.md", "other/g.md"}) {
    std::filesystem::create_directories(std::filesystem::path(dir / n).parent_path());
    write_file(dir / n, n);
  }
  std::filesystem::create_directories(dir / "empty");
  ASSERT_EQ(::symlink("a.md", (dir / "sub/link.md").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (dir / "sub/out").c_str()), 0);
  const FileFilter markdown = [](std::string_view name) { return name.ends_with(".md"); };
  using Folders = std::vector<std::optional<std::string>>;
  // The order is deliberately not sorted: sub/deep comes before its parent, and the root and an
  // empty folder are mixed in. sub/deep/.h is hidden but named outright, so it has to be answered
  // with the flag off too.
  const Folders folders = {std::nullopt, "sub/deep", "empty", "sub", "other", "sub/deep/.h"};
  // A row holds what its node holds, the record's own parts aside.
  const auto as_row = [](const VaultTreeNode& n) {
    return ListedRow{n.rel_path,  n.name,        n.directory, n.symlink,
                     n.byte_size, n.modified_ms, n.status,    n.mode};
  };
  // The reference answer: the same folder and filter through the single-folder call, turned into
  // rows so that the two results can be compared directly. A failure is recorded and gives no
  // rows.
  auto alone = [&](const std::optional<std::string>& folder) {
    auto listed = store->list_unobserved(
        folder ? std::optional<std::string_view>(*folder) : std::nullopt, markdown);
    EXPECT_TRUE(listed) << (folder ? *folder : "(root)");
    std::vector<ListedRow> rows;
    if (listed) {
      for (const auto& n : *listed) rows.push_back(as_row(n));
    }
    return rows;
  };
  // The same store is switched between the two settings, so nothing kept from the first pass may
  // decide what the second one shows.
  for (const bool hidden : {false, true}) {
    store->set_show_hidden(hidden);
    auto together = store->list_unobserved_each(folders, markdown);
    ASSERT_TRUE(together) << together.error().to_json_text();
    ASSERT_EQ(together->size(), folders.size());
    // Answers are matched to requests by position alone, so results that arrive from the threads
    // in another order must still be put back in the order asked.
    for (std::size_t i = 0; i < folders.size(); ++i) {
      EXPECT_TRUE((*together)[i] == alone(folders[i])) << i << (hidden ? " hidden" : "");
    }
  }
  // No folders is a valid request with an empty answer, not an error.
  EXPECT_TRUE(store->list_unobserved_each(Folders{}, markdown)->empty());

  // Two of the four folders fail, each with a different error. "missing" stands before ".ostrel",
  // so its error must be the one returned, whichever thread finishes first.
  const Folders failing = {"sub", "missing", ".ostrel", "other"};
  auto refused = store->list_unobserved_each(failing, markdown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(),
            store->list_unobserved(std::string_view("missing"), markdown).error().code());
  // Makes sure the two errors can be told apart; otherwise the comparison above would prove
  // nothing about which folder was reported.
  EXPECT_NE(refused.error().code(), StoreErrorCode::Protected);
  // The same two failures the other way round now give the other error, so the position in the
  // request decides and not the kind of failure.
  refused = store->list_unobserved_each(Folders{"sub", ".ostrel", "missing"}, markdown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::Protected);
}

// Puts a file, a link and a folder in turn under the name "attachments" and expects each to be
// listed by that name like its neighbours.
TEST_F(StoreList, AttachmentsEntryThatIsNotAFolderIsAnOrdinaryEntry) {
  write_file(dir / "a.md", "a");
  write_file(dir / "attachments", "a file");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.md", "attachments"}));
  ::unlink((dir / "attachments").c_str());
  ASSERT_EQ(::symlink("a.md", (dir / "attachments").c_str()), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.md", "attachments"}));
  ::unlink((dir / "attachments").c_str());
  std::filesystem::create_directory(dir / "attachments");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.md", "attachments"}));  // empty folder is listed
}

// Moves a file on disk without telling the store and expects the old identity at the new path,
// then counts cache hits and misses to show when a listing hashes a file and when it writes the
// registry.
TEST_F(StoreList, IdentityFollowsAMovedFileAndRepeatListingsUseTheCache) {
  std::filesystem::create_directories(dir / "x");
  std::filesystem::create_directories(dir / "y");
  write_file(dir / "x/n.md", "stable content");
  auto first = store->list(std::string_view("x"));
  ASSERT_TRUE(first);
  const auto id = (*first)[0].object_ref->stable_id;
  // The folder x is not listed again after the move, so the listing of y alone has to recognise
  // the file it already knows.
  std::filesystem::rename(dir / "x/n.md", dir / "y/n.md");
  auto moved = store->list(std::string_view("y"));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)[0].object_ref->stable_id, id);

  const auto registry = dir / ".ostrel/objectref-registry.json";
  const auto written = std::filesystem::last_write_time(registry);
  // Taken after the listing that met the moved file, so the counts below belong only to what
  // follows. y holds one file, which makes each later listing worth exactly one hit or one miss.
  const auto before = store->fingerprint_cache_stats();
  ASSERT_TRUE(store->list(std::string_view("y")));
  EXPECT_EQ(std::filesystem::last_write_time(registry),
            written);  // nothing changed, nothing written
  EXPECT_EQ(store->fingerprint_cache_stats().hits, before.hits + 1);
  // A change of content is hashed again.
  write_file(dir / "y/n.md", "changed content");
  // The new text is 15 bytes against 14 before, so the file's size differs even if both writes
  // fall within one clock tick.
  ASSERT_TRUE(store->list(std::string_view("y")));
  EXPECT_EQ(store->fingerprint_cache_stats().misses, before.misses + 1);

  // An unobserved listing attaches no identity even to a file that already has one in the
  // registry.
  auto unobserved =
      store->list_unobserved(std::string_view("y"), [](std::string_view) { return true; });
  ASSERT_TRUE(unobserved);
  EXPECT_FALSE((*unobserved)[0].object_ref);
  EXPECT_EQ((*unobserved)[0].to_json()["objectRef"], nullptr);
}

// A listing's reply text, for names that need escaping or are not ASCII,
// is the same from the first listing (every file hashed) to the repeats
// (every file from the cache), and a changed file alone is hashed again.
// A listing's text written into a kept buffer is the fresh text, whatever
// the buffer held before (another folder's longer listing, stray bytes),
// and uses the buffer's storage when it is large enough.
TEST_F(StoreList, ListingTextIntoAKeptBufferIsTheFreshTextWhateverItHeld) {
  std::filesystem::create_directories(dir / "sub");
  // Forty notes make the root's text clearly longer than the one for sub. That matters below: a
  // shorter text written over a longer one is the case where an old tail could be left behind.
  for (int i = 0; i < 40; ++i) write_file(dir / ("note " + std::to_string(i) + ".md"), "n");
  write_file(dir / "sub/only \"one\".md", "o");
  auto root = store->list(std::nullopt);
  auto sub = store->list(std::string_view("sub"));
  ASSERT_TRUE(root && sub);
  const auto root_text = to_json_text(*root);
  const auto sub_text = to_json_text(*sub);
  ASSERT_TRUE(root_text && sub_text);
  ASSERT_GT(root_text->size(), sub_text->size());

  std::string held = *root_text;
  // The extra capacity guarantees that the shorter text fits, so an unchanged data pointer proves
  // the storage was reused and not replaced.
  held.reserve(held.size() * 2);
  const char* storage = held.data();
  auto reused = to_json_text(*sub, std::move(held));
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *sub_text);
  EXPECT_EQ(reused->data(), storage);
  // The buffer now holds the short text and must take the long one, the opposite direction to the
  // step before.
  EXPECT_EQ(to_json_text(*root, std::move(*reused)), root_text);
  // A tiny buffer of null bytes has to grow, and none of those bytes may end up in the text.
  EXPECT_EQ(to_json_text(*sub, std::string(3, '\0')), sub_text);

  // A text the tree's own dump refuses is refused into a buffer as well.
  auto bad = *sub;
  bad.front().name = "bad\xff.md";
  EXPECT_FALSE(to_json_text(bad, *root_text));
}

TEST_F(StoreList, ListingTextOfOddNamesIsTheSameFirstAndFromTheCache) {
  const std::string long_name = std::string(200, 'n') + ".md";
  // Seven of these files are visible in the root and one is visible directly in sub. The files in
  // sub/深 and .hidden.md are there to show that a listing neither descends nor hashes what it
  // leaves out.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"quote \"a\".md", "same"}, {"back\\slash.md", "same"},  // the same content as the one above
      {"tab\t.md", "t"},          {"ctl\x01\x1f.md", "c"},    {"会议纪要 2024.md", "会议"},
      {"e\xcc\x81.md", "e"},      {long_name, "l"},           {"sub/inner \"x\".md", "i"},
      {"sub/深/n.md", "n"},       {".hidden.md", "h"},
  };
  std::filesystem::create_directories(dir / "sub/深");
  std::filesystem::create_directories(dir / "空 folder");
  for (const auto& [path, text] : files) write_file(dir / path, text);
  ASSERT_EQ(::symlink("会议纪要 2024.md", (dir / "link.md").c_str()), 0);

  // Lists a folder, writes its text and checks that text against the tree's dump each time, so
  // every call below also repeats the byte comparison. Returns the nodes with the text; a failed
  // listing gives both empty.
  auto listed = [&](std::optional<std::string_view> sub) {
    auto nodes = store->list(sub);
    EXPECT_TRUE(nodes) << nodes.error().to_json_text();
    if (!nodes) return std::pair<std::vector<VaultTreeNode>, std::string>{};
    auto text = to_json_text(*nodes);
    EXPECT_TRUE(text);
    EXPECT_EQ(text.value_or(""), to_json(*nodes).dump());
    return std::pair{std::move(*nodes), text.value_or("")};
  };
  const auto start = store->fingerprint_cache_stats();
  const auto [root_nodes, root_first] = listed(std::nullopt);
  const auto [sub_nodes, sub_first] = listed(std::string_view("sub"));
  const auto first = store->fingerprint_cache_stats();
  // Seven files in the root and one in sub give 8 misses. The two files holding "same" count
  // separately, so a hash is cached for a file and not shared through equal content. The link and
  // the folders are not hashed.
  EXPECT_EQ(first.misses - start.misses, 8u);

  // Flattens each node to path, name, kind, whether it has a reference, and size, with "-" for no
  // value. The note containing 会议 ends in 6 because each of its two characters takes three bytes.
  std::vector<std::string> rows;
  for (const auto& n : root_nodes) {
    rows.push_back(n.rel_path + "|" + n.name + "|" +
                   (n.directory ? "d"
                    : n.symlink ? "l"
                                : "f") +
                   "|" + (n.object_ref ? "ref" : "-") + "|" +
                   (n.byte_size ? std::to_string(*n.byte_size) : "-"));
  }
  const std::vector<std::string> expected = {
      "back\\slash.md|back\\slash.md|f|ref|4",
      "ctl\x01\x1f.md|ctl\x01\x1f.md|f|ref|1",
      "e\xcc\x81.md|e\xcc\x81.md|f|ref|1",
      "link.md|link.md|l|-|-",
      long_name + "|" + long_name + "|f|ref|1",
      "quote \"a\".md|quote \"a\".md|f|ref|4",
      "sub|sub|d|-|-",
      "tab\t.md|tab\t.md|f|ref|1",
      "会议纪要 2024.md|会议纪要 2024.md|f|ref|6",
      "空 folder|空 folder|d|-|-",
  };
  EXPECT_EQ(rows, expected);
  // Two files of one content are two documents.
  EXPECT_NE(root_nodes[0].object_ref->stable_id, root_nodes[5].object_ref->stable_id);
  ASSERT_EQ(sub_nodes.size(), 2u);
  // Paths are relative to the vault root even when a subfolder is listed, and the nested folder
  // appears as an entry without its contents.
  EXPECT_EQ(sub_nodes[0].rel_path, "sub/inner \"x\".md");
  EXPECT_EQ(sub_nodes[1].rel_path, "sub/深");

  // The text carries the stable ids and revision hints, so equal text in each round also means
  // that no identity was issued again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(listed(std::nullopt).second, root_first);
    EXPECT_EQ(listed(std::string_view("sub")).second, sub_first);
  }
  const auto cached = store->fingerprint_cache_stats();
  EXPECT_EQ(cached.misses, first.misses);
  // Two rounds over 8 files give 16 hits, with no new miss.
  EXPECT_EQ(cached.hits - first.hits, 2 * 8u);

  // The size goes from 4 bytes to 7, and of the seven files in the root this one alone may miss.
  // An edit in place must keep the order of the listing and every document's identity.
  write_file(dir / "quote \"a\".md", "changed");
  const auto [changed_nodes, changed_text] = listed(std::nullopt);
  EXPECT_EQ(store->fingerprint_cache_stats().misses, cached.misses + 1);
  ASSERT_EQ(changed_nodes.size(), root_nodes.size());
  for (std::size_t i = 0; i < root_nodes.size(); ++i) {
    EXPECT_EQ(changed_nodes[i].rel_path, root_nodes[i].rel_path);
    if (root_nodes[i].object_ref) {
      ASSERT_TRUE(changed_nodes[i].object_ref);
      EXPECT_EQ(changed_nodes[i].object_ref->stable_id, root_nodes[i].object_ref->stable_id);
    }
  }
}

// The listing written from the folder read is the records' own text, byte
// for byte, whether it issues the identities or finds them, whether the
// hashes come from the files or the cache, hidden entries shown or not.
TEST_F(StoreList, ListingTextFromTheFolderReadIsTheRecordsText) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"quote \"a\".md", "same"},
      {"back\\slash.md", "same"},
      {"tab\t.md", "t"},
      {"ctl\x01\x1f.md", "c"},
      {"会议纪要 2024.md", "会议"},
      {"e\xcc\x81.md", "e"},
      {"empty.md", ""},
      {".hidden.md", "h"},
      {"sub/inner \"x\".md", "i"},
      {"sub/.h/n.md", "n"},
      {std::string(200, 'n') + ".md", "l"},
      {"bad-\xff.md", "not UTF-8"},
  };
  std::filesystem::create_directories(dir / "sub/.h");
  std::filesystem::create_directories(dir / "空 folder");
  for (const auto& [path, text] : files) write_file(dir / path, text);
  ASSERT_EQ(::symlink("会议纪要 2024.md", (dir / "link.md").c_str()), 0);
  // A link that leaves the vault, and above it a name that is not UTF-8: both writers must leave
  // out the same entries, or their texts differ.
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "outside.md").c_str()), 0);

  struct Case {
    const char* what;
    bool show_hidden;
    std::optional<std::string_view> sub;
    bool text_first;                // the text's listing issues the identities
    const char* rewrite = nullptr;  // changed before listing: hashed again
  };
  // The cases run in order on one store and build on each other. The first issues the root's
  // identities, the next finds them, and showing hidden entries later brings in .hidden.md as a
  // new file. Reordering them would change what each one covers.
  const std::vector<Case> cases = {
      {"root, identities issued", false, std::nullopt, true},
      {"root, from the cache", false, std::nullopt, true},
      {"root, records first", false, std::nullopt, false},
      {"root, a file changed", false, std::nullopt, true, "quote \"a\".md"},
      {"root, hidden shown and new to the registry", true, std::nullopt, true},
      {"sub, identities issued", false, "sub", true},
      {"sub, hidden shown", true, "sub", false, "sub/inner \"x\".md"},
      {"hidden folder", true, "sub/.h", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store->set_show_hidden(c.show_hidden);
    if (c.rewrite) write_file(dir / c.rewrite, "changed");
    auto text_listing = [&] {
      // The buffer handed in already holds unrelated text, so anything left over from it would
      // break the comparison with the records.
      auto reply = store->list_text(c.sub, std::string("left from an earlier reply"));
      EXPECT_TRUE(reply) << reply.error().to_json_text();
      // The reply can hold something other than a string, so the test insists on the text form;
      // otherwise it would not exercise the direct writer.
      const auto* text = reply ? std::get_if<std::string>(&*reply) : nullptr;
      EXPECT_NE(text, nullptr);
      return text ? *text : std::string();
    };
    // Falls back to "not text" if the records can't be written, so that such a failure can't match
    // an empty text from the other side.
    auto records_text = [&] {
      auto nodes = store->list(c.sub);
      EXPECT_TRUE(nodes) << nodes.error().to_json_text();
      return nodes ? to_json_text(*nodes).value_or("not text") : std::string();
    };
    // Whichever call goes first does the issuing and any hashing the case needs; the second then
    // answers from the registry and the cache.
    const std::string first = c.text_first ? text_listing() : records_text();
    const std::string second = c.text_first ? records_text() : text_listing();
    EXPECT_EQ(first, second);
    // Guards against two texts that agree only because both are empty or carry no identities.
    EXPECT_NE(first.find("objectRef\":{"), std::string::npos);
  }
}

// Checks that a refused or cancelled batch leaves no registry file behind, and that a completed
// one answers path by path, duplicates included.
TEST_F(StoreList, ObservationIsAllOrNothingAndCancellable) {
  write_file(dir / "a.md", "a");
  write_file(dir / ".notes.md", "n");
  std::filesystem::create_directories(dir / ".ostrel");
  write_file(dir / ".ostrel/x.md", "x");
  // The protected path comes last, so the two good ones before it have been accepted by the time
  // the refusal is due, and still nothing may be recorded.
  const std::vector<std::string> bad = {"a.md", ".notes.md", ".ostrel/x.md"};
  auto refused = store->observe_paths(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::Protected);
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/objectref-registry.json"));

  const std::vector<std::string> twice = {"a.md", "a.md", ".notes.md"};
  int asked = 0;
  // The callback answers false five times and true from the sixth call on. The batch has only
  // three paths, so cancellation has to be asked about more often than once per path. Being
  // cancelled is a value of its own here, not an error.
  auto cancelled = store->observe_paths_cancellable(twice, [&] { return ++asked > 5; });
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(std::holds_alternative<ObservationCancelled>(*cancelled));
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/objectref-registry.json"));

  // The result has one reference per requested path in the same order, so the repeated a.md gives
  // two entries with one id. The hidden .notes.md is accepted although hidden entries are not
  // shown.
  auto refs = store->observe_paths(twice);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].stable_id, (*refs)[1].stable_id);
  EXPECT_NE((*refs)[0].stable_id, (*refs)[2].stable_id);
  ASSERT_EQ(::symlink("a.md", (dir / "l.md").c_str()), 0);
  const std::vector<std::string> link = {"l.md"};
  EXPECT_EQ(store->observe_paths(link).error().message(),
            "the document is a symlink and is never followed");
}

// A batch holds one descriptor per folder, not per path: a batch many times
// the process's descriptor limit is observed in a child limited to 64.
TEST_F(StoreList, ObservationOfABatchLargerThanTheDescriptorLimit) {
  std::vector<std::string> paths;
  for (const char* folder : {"x", "y/z"}) {
    std::filesystem::create_directories(dir / folder);
    for (int i = 0; i < 300; ++i) {
      paths.push_back(std::string(folder) + "/n" + std::to_string(i) + ".md");
      write_file(dir / paths.back(), paths.back());
    }
  }
  // Repeats the first path at the far end of the batch, making 2 × 300 + 1 = 601 paths, so the
  // child can compare the first and last references.
  paths.push_back("x/n0.md");
  // The lowered limit can't be raised again without privilege, so it is set in a child process.
  // Each check there ends with its own exit code, which tells a failed setrlimit (2) from a failed
  // batch (3) or wrong identities (4 and 5).
  testing::as_second_process([&] {
    const struct rlimit low { 64, 64 };
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    auto refs = store->observe_paths(paths);
    if (!refs || refs->size() != paths.size()) ::_exit(3);
    if (refs->front().stable_id != refs->back().stable_id) ::_exit(4);
    // Index 300 is y/z/n0.md, the first file of the second folder: the same file name as index 0,
    // but another document.
    if ((*refs)[0].stable_id == (*refs)[300].stable_id) ::_exit(5);
  });
  // The child's identities are durable.
  auto durable = identity::IdentityRegistry::load(testing::bind_or_die(dir.path()));
  ASSERT_TRUE(durable);
  for (const auto& path : paths) EXPECT_TRUE(durable->id_at(path)) << path;
}

// Checks which folders are offered as move targets, how each is marked as having subfolders or
// not, and what the excluded folder removes.
TEST_F(StoreList, MoveDestinations) {
  for (const char* d : {"a/b/c", "a/bc", "B", ".hidden/x", "only-files", "links"})
    std::filesystem::create_directories(dir / d);
  write_file(dir / "only-files/f.md", "f");
  ASSERT_EQ(::symlink("../a", (dir / "links/to-a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "to-a").c_str()), 0);
  auto root = store->list_move_folders(std::nullopt, std::nullopt);
  ASSERT_TRUE(root);
  std::vector<std::string> got;
  // Only real subfolders count as children: only-files holds a note and links holds a link to a
  // folder, and both are "empty". The link to-a is not offered as a target itself, and .hidden is
  // left out by the flag.
  for (const auto& f : *root) got.push_back(f.name + "=" + std::string(children_text(f.children)));
  EXPECT_EQ(got,
            (std::vector<std::string>{"B=empty", "a=present", "links=empty", "only-files=empty"}));

  // The excluded path a/b is also the beginning of the text a/bc, so exclusion has to compare
  // whole path components. A plain prefix test would drop bc as well.
  auto in_a = store->list_move_folders(std::string_view("a"), std::string_view("a/b"));
  ASSERT_TRUE(in_a);
  ASSERT_EQ(in_a->size(), 1u);
  EXPECT_EQ((*in_a)[0].rel_path, "a/bc");
  // Listing inside the excluded folder offers nothing, although a/b/c exists: a folder can't be
  // moved below itself.
  auto excluded = store->list_move_folders(std::string_view("a/b"), std::string_view("a/b"));
  ASSERT_TRUE(excluded);
  EXPECT_TRUE(excluded->empty());

  store->set_show_hidden(true);
  auto hidden = store->list_move_folders(std::nullopt, std::nullopt);
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)[0].name, ".hidden");
  EXPECT_EQ((*hidden)[0].to_json()["error"], nullptr);

  ::chmod((dir / "B").c_str(), 0);
  // The other folders, the vault root included, are opened to everyone, so B is the only one the
  // other user is shut out of.
  for (const char* d : {"", "a", "links", "only-files"}) ::chmod((dir / d).c_str(), 0755);
  // Permission bits don't stop a privileged process, so the check runs as an unprivileged user
  // with a store opened under that user.
  const auto message = testing::as_nobody([&] {
    auto opened = DocumentStore::open(dir.path());
    if (!opened) return std::string("open failed");
    auto level = (*opened)->list_move_folders(std::nullopt, std::nullopt);
    if (!level) return level.error().message();
    for (const auto& f : *level)
      if (f.name == "B") return std::string(children_text(f.children)) + ":" + f.error.value_or("");
    return std::string("missing");
  });
  // The file layer reports a folder it may not enter as an escape; the
  // level is offered all the same, that folder marked.
  EXPECT_EQ(message, "error:resolved path escapes the vault root");
  EXPECT_EQ(store->list_move_folders(std::string_view(".ostrel"), std::nullopt).error().code(),
            StoreErrorCode::Protected);
}

// Holds the first data sync until released, so a test can line listings
// up behind it; may fail that sync.
struct GatedSyncPort final : SysPort {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool fail_first = false;
  // Counted on entry, before any waiting, so a count of 1 means that the first sync has begun and
  // not that it has finished.
  int data_syncs = 0;
  // The first call waits on the condition variable, which gives up the mutex meanwhile, so later
  // calls can enter and be counted. Those later calls unlock before the real sync, so they are
  // neither held by the gate nor serialized by it.
  int fdatasync(int fd) override {
    std::unique_lock lock(mutex);
    const bool first = ++data_syncs == 1;
    changed.notify_all();
    if (!first) {
      lock.unlock();
      return SysPort::fdatasync(fd);
    }
    changed.wait(lock, [&] { return released; });
    if (fail_first) {
      // Fails the way the system call does, with -1 and errno set. The real sync is skipped, so
      // nothing is made durable by this call.
      errno = EIO;
      return -1;
    }
    lock.unlock();
    return SysPort::fdatasync(fd);
  }
  int syncs() {
    std::lock_guard lock(mutex);
    return data_syncs;
  }
  // The flag is never cleared, so a release that comes before the wait isn't lost; each port gates
  // just one sync.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Counts the log's lines, one per record. A missing log can't be opened and counts as 0, and a
// last line without its newline counts as well.
std::size_t log_records(const std::filesystem::path& root) {
  std::ifstream in(root / identity::kJournalPath);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

using Shown = std::map<std::string, std::string>;  // path -> stable id

// Folders and links carry no reference and are left out, so the map holds exactly the files whose
// identity was shown.
Shown shown_in(const std::vector<VaultTreeNode>& nodes) {
  Shown out;
  for (const auto& n : nodes)
    if (n.object_ref) out[n.rel_path] = n.object_ref->stable_id;
  return out;
}

// Three folders listed together while the first listing's log sync is held:
// the other two append their records meanwhile, none answers before a sync
// covers it, and what each showed is what a store opened afresh finds. With
// the first sync failing, every listing still answers, through a write of
// the whole registry file.
TEST_F(StoreList, ListingsRunningTogetherShareALogSyncAndShowOnlyDurableIdentities) {
  // The syncs are counted: no quiet-period fold of the registry may run
  // meanwhile, however slowly a loaded machine gets through the listings.
  struct NoFold {
    // Set before the store is opened and restored by the destructor, so a fatal assertion that
    // returns early can't leave the long period in force for other tests.
    NoFold() { set_registry_quiet_period(std::chrono::hours(1)); }
    ~NoFold() { set_registry_quiet_period(kRegistryQuietPeriod); }
  } const no_fold;
  for (const bool fail_first : {false, true}) {
    SCOPED_TRACE(fail_first ? "first sync fails" : "syncs succeed");
    TempDir vault;
    const std::filesystem::path root = vault.path();
    const std::vector<std::string> folders = {"warm", "warm2", "a", "b", "c"};
    for (const auto& f : folders) {
      std::filesystem::create_directories(root / f);
      for (int i = 0; i < 3; ++i)
        write_file(root / f / ("n" + std::to_string(i) + ".md"), f + std::to_string(i));
    }
    auto opened = DocumentStore::open(vault.path());
    ASSERT_TRUE(opened);
    // Refers to the store owned by opened, so it must not be used once that store is reset further
    // down.
    auto& listing_store = **opened;
    // The registry file and its log exist, so the next listings append.
    ASSERT_TRUE(listing_store.list(std::string_view("warm")));
    ASSERT_TRUE(listing_store.list(std::string_view("warm2")));
    const std::size_t records_before = log_records(vault.path());
    ASSERT_GT(records_before, 0u);

    GatedSyncPort port;
    port.fail_first = fail_first;
    std::map<std::string, Shown> shown;
    std::mutex shown_mutex;
    std::atomic<int> answered{0};
    {
      // Installed only after the warm-up listings, so their syncs are neither held nor counted,
      // and removed at the end of this block, before the store is reopened.
      ScopedSysPort installed(port);
      auto list_folder = [&](const std::string& folder) {
        auto nodes = listing_store.list(std::string_view(folder));
        EXPECT_TRUE(nodes) << (nodes ? "" : nodes.error().to_json_text());
        std::lock_guard lock(shown_mutex);
        if (nodes) shown[folder] = shown_in(*nodes);
        ++answered;
      };
      std::thread first(list_folder, "a");
      // One deadline bounds both polling loops. If the expected state never comes, the loops end
      // and the checks below fail instead of the test hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The other listings start only once this sync has begun, which makes sure that the held
      // sync is the one for folder a.
      while (port.syncs() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::thread second(list_folder, "b");
      std::thread third(list_folder, "c");
      // Both others append while the first sync is held.
      while (log_records(vault.path()) < records_before + 3 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Each listing appends one record for all three of its new files, so three folders add 3 and
      // not 9. These checks are EXPECT on purpose: returning here would destroy threads that are
      // still joinable, which terminates the program.
      EXPECT_EQ(log_records(vault.path()), records_before + 3)
          << "a listing kept the store locked while it synced";
      // A listing takes its sync ticket under the store's hold, just after
      // its append: once the hold is free, both others have theirs, however
      // late a loaded machine ran them after their appends.
      EXPECT_TRUE(listing_store.hold());
      EXPECT_EQ(answered.load(), 0) << "a listing answered before its identities were durable";
      // Nobody can answer before this, so it has to come before the joins, and the joins before
      // the end of the block because the threads use the port and the locals around it.
      port.release();
      first.join();
      second.join();
      third.join();
    }
    ASSERT_EQ(shown.size(), 3u);
    if (fail_first) {
      // The whole file, synced with fsync, stood in for the failed sync.
      EXPECT_EQ(port.syncs(), 1);
    } else {
      // The held sync covered the first record; one more covered the others.
      EXPECT_EQ(port.syncs(), 2);
    }
    // The first store is closed before the vault is opened again, so the new one can only know the
    // identities that reached the disk.
    opened->reset();
    auto reopened = DocumentStore::open(vault.path());
    ASSERT_TRUE(reopened);
    for (const auto& [folder, ids] : shown) {
      EXPECT_EQ(ids.size(), 3u) << folder;
      auto again = (*reopened)->list(std::string_view(folder));
      ASSERT_TRUE(again);
      // Compares path and id together. An identity that was shown but never stored would be issued
      // anew here and would differ.
      EXPECT_EQ(shown_in(*again), ids) << folder;
    }
  }
}

}  // namespace
}  // namespace ostrel::kb
