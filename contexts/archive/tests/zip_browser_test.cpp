// The archive reader against archives made by the real archivers (Info-ZIP
// zip, 7z, bsdtar, Python's zipfile) and crafted ones: listings agree with
// `unzip -l`, entry bytes with `unzip -p`, and every refusal has its code.
#include "contexts/archive/zip_browser.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "contexts/archive/tests/archive_fixtures.hpp"

namespace ostrel::archive {
namespace {

using namespace ostrel::archive::testing;

// Checks the archive reader in its two stages. Archive::open judges structure, names, counts and
// declared sizes; read then produces one entry's bytes and finds what shows only in the data, such
// as a wrong length or checksum. The input comes from real archivers, from JSON specs given to
// make_zip.py, and from records written by hand with Layout; where unzip can read the same file,
// its listing and output are the reference. A read polls a probe that can stop it, and this one
// always lets it go on.
const Probe kNoCancel = [] { return ZipStatus(); };

// Each test has its own folder for sources and archives, removed afterwards. Archives are opened
// from bytes in memory, so a test may rewrite a file it has already opened.
class ZipBrowser : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch("browser"); }
  void TearDown() override { fs::remove_all(dir_); }

  ZipResult<Archive> open_file(const fs::path& path) { return Archive::open(read_bytes(path)); }
  ZipResult<Archive> open_spec(const std::string& spec) {
    return Archive::open(crafted(dir_, spec));
  }
  // A tree of files under dir_/name.
  fs::path tree(const std::string& name) {
    const fs::path root = dir_ / name;
    write_text(root / "readme.txt", "read me\n");
    // At 100,001 bytes this file spans several 32 KiB read chunks and compresses well, unlike the
    // short ones.
    write_text(root / "docs/guide.md", std::string(100000, 'g') + "\n");
    write_text(root / "docs/deep/note.txt", "deep\n");
    // A folder and a file with non-ASCII names, to check that names survive each archiver as
    // UTF-8.
    write_text(root / "数据/表.csv", "a,b\n1,2\n");
    // An empty folder implies no path through a file, so it shows up just where the archiver
    // writes an entry for it.
    fs::create_directories(root / "empty");
    return root;
  }

  fs::path dir_;
};

// `unzip -l` rows as path (without trailing "/") -> length.
std::map<std::string, std::uint64_t> unzip_listing(const fs::path& zip) {
  std::map<std::string, std::uint64_t> rows;
  // The UTF-8 locale makes unzip print non-ASCII names as they are; otherwise they could not be
  // compared with the reader's paths.
  std::istringstream lines(sh_out("LC_ALL=C.UTF-8 unzip -l " + shq(zip)));
  std::string line;
  bool body = false;
  while (std::getline(lines, line)) {
    // The rows stand between two dashed lines. The first starts the body and the second ends it,
    // which keeps the totals line out of the map.
    if (line.starts_with("---------")) {
      if (body) break;
      body = true;
      continue;
    }
    if (!body) continue;
    std::istringstream row(line);
    std::uint64_t length = 0;
    std::string date, time;
    // The name is taken as the rest of the line and not as a fourth word, so that names with
    // spaces stay whole.
    row >> length >> date >> time;
    std::string name;
    std::getline(row, name);
    name = name.substr(name.find_first_not_of(' '));
    // Entry paths carry no trailing slash for folders, so it is removed here to make the two maps
    // comparable.
    if (name.ends_with('/')) name.pop_back();
    rows[name] = length;
  }
  return rows;
}

std::map<std::string, std::uint64_t> our_listing(const Archive& archive) {
  std::map<std::string, std::uint64_t> rows;
  // Folders are included with their size, as unzip lists them with length 0. Equal maps therefore
  // also mean that no folder entry is missing.
  for (const Entry& e : archive.entries()) rows[e.path] = e.size;
  return rows;
}

// Every file entry reads back as `unzip -p` gives it.
void expect_contents_match(const Archive& archive, const fs::path& zip) {
  for (const Entry& e : archive.entries()) {
    if (e.directory) continue;
    auto ours = archive.read(e.path, kNoCancel);
    // Stops the comparison at the first entry that cannot be read; the calling test still
    // continues after this helper.
    ASSERT_TRUE(ours) << e.path << ": " << code_text(ours.error());
    // unzip takes the name as a pattern, so this works for paths without wildcard characters, as
    // in the archives used here.
    const std::string theirs = sh_out("unzip -p " + shq(zip) + " " + shq(e.path));
    EXPECT_EQ(std::string(ours->begin(), ours->end()), theirs) << e.path;
  }
}

TEST_F(ZipBrowser, ListingsOfRealArchiversAgreeWithUnzip) {
  const fs::path root = tree("src");
  struct Maker {
    const char* name;
    std::string command;  // run inside root, writing OUT
  };
  // The Python command cuts the last four characters off OUT because make_archive adds ".zip"
  // itself.
  const Maker makers[] = {
      {"info-zip", "zip -qr OUT ."},
      {"info-zip-stored", "zip -qr0 OUT ."},
      {"7z", "7z a -tzip -bd -bso0 OUT ."},
      // Named one by one: "bsdtar -cf OUT ." stores "./x", whose "." segment
      // the name rule refuses (checked below).
      {"bsdtar", "bsdtar --format zip -cf OUT *"},
      {"python",
       std::string(kPython) + " -c \"import shutil; shutil.make_archive('OUT'[:-4], 'zip', '.')\""},
  };
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    const fs::path out = dir_ / (std::string(maker.name) + ".zip");
    std::string command = maker.command;
    for (std::size_t at; (at = command.find("OUT")) != std::string::npos;)
      command.replace(at, 3, out.string());
    // Run inside root so that the stored names are relative to it and the same for each archiver.
    ASSERT_EQ(sh("cd " + shq(root) + " && " + command), 0) << command;
    auto archive = open_file(out);
    ASSERT_TRUE(archive) << code_text(archive.error());
    auto theirs = unzip_listing(out);
    auto ours = our_listing(*archive);
    EXPECT_EQ(ours, theirs);
    // Equal listings would not notice a name that both sides got wrong in the same way, so the
    // expected UTF-8 path is checked by itself.
    EXPECT_TRUE(ours.contains("数据/表.csv"));
    expect_contents_match(*archive, out);
    EXPECT_EQ(sh("unzip -tqq " + shq(out)), 0);
  }
}

TEST_F(ZipBrowser, DotSegmentsOfBsdtarAreRefused) {
  const fs::path root = tree("src");
  const fs::path out = dir_ / "dot.zip";
  // One unacceptable name refuses the whole archive; the entry is not dropped and its path is not
  // cleaned up.
  ASSERT_EQ(sh("cd " + shq(root) + " && bsdtar --format zip -cf " + shq(out) + " ."), 0);
  EXPECT_EQ(open_file(out).error(), ZipError::path_invalid);
}

TEST_F(ZipBrowser, SelfExtractingStubs) {
  const fs::path root = tree("src");
  const fs::path plain = dir_ / "plain.zip";
  ASSERT_EQ(sh("cd " + shq(root) + " && zip -qr " + shq(plain) + " ."), 0);
  // A stub in front without adjusted offsets: the directory no longer sits
  // where the end record says.
  const fs::path stub = dir_ / "stub.zip";
  // With 4,096 bytes in front, each stored offset points 4,096 bytes too early. unzip can make up
  // for such a shift, but the reader takes the offsets as written and refuses.
  ASSERT_EQ(
      sh("head -c 4096 /bin/true > " + shq(stub) + " && cat " + shq(plain) + " >> " + shq(stub)),
      0);
  auto refused = open_file(stub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ZipError::invalid);
  // zip -A makes the offsets absolute, as a self-extractor ships: the
  // structure is sound again and lists as unzip lists it.
  ASSERT_EQ(sh("zip -qA " + shq(stub)), 0);
  auto fixed = open_file(stub);
  ASSERT_TRUE(fixed) << code_text(fixed.error());
  // The stub itself is still there, so bytes in front of the first entry are accepted once the
  // offsets are true.
  EXPECT_EQ(our_listing(*fixed), unzip_listing(stub));
  expect_contents_match(*fixed, stub);
}

TEST_F(ZipBrowser, UnsupportedArchivesFromRealTools) {
  write_text(dir_ / "in/secret.txt", "secret\n");
  // Long enough to shrink. zip stores a file when compression saves nothing, and then the bzip2
  // method would not appear in the archive.
  write_text(dir_ / "in/big.txt", std::string(50000, 'b'));
  // The link's target does not matter: with -y zip stores the link itself as an entry, which the
  // reader must recognise.
  fs::create_symlink("/etc/passwd", dir_ / "in/link");
  struct Case {
    const char* name;
    std::string command;
    ZipError expected;
  };
  // The last case has more entries than the 16-bit count in the end record can hold, so Python
  // writes ZIP64 records. The answer is unsupported and not expansion_limit, although the entry
  // limit is passed as well.
  const Case cases[] = {
      {"zip -y keeps the link", "zip -qy OUT link secret.txt", ZipError::symlink},
      {"zip -e", "zip -qe -P pw OUT secret.txt", ZipError::unsupported},
      {"zip -Z bzip2", "zip -q -Z bzip2 OUT big.txt", ZipError::unsupported},
      {"7z AES-256", "7z a -tzip -bd -bso0 -ppw -mem=AES256 OUT secret.txt", ZipError::unsupported},
      {"7z ZipCrypto", "7z a -tzip -bd -bso0 -ppw OUT secret.txt", ZipError::unsupported},
      {"python ZIP64 (65,536 entries)",
       std::string(kPython) + " -c \"import zipfile; z = zipfile.ZipFile('OUT', 'w'); "
                              "[z.writestr('f%d' % i, '') for i in range(65536)]; z.close()\"",
       ZipError::unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "case.zip";
    // The cases share one output name, and both zip and 7z add to an archive that already exists,
    // so the previous one has to go first.
    fs::remove(out);
    std::string command = c.command;
    command.replace(command.find("OUT"), 3, out.string());
    ASSERT_EQ(sh("cd " + shq(dir_ / "in") + " && " + command), 0) << command;
    auto archive = open_file(out);
    ASSERT_FALSE(archive);
    // Compared as text so that a failure prints the names of the codes.
    EXPECT_EQ(code_text(archive.error()), code_text(c.expected));
  }
}

TEST_F(ZipBrowser, PythonForceZip64EntriesWithoutZip64Directory) {
  // zipfile's force_zip64 writes ZIP64 extra fields in the local headers of
  // an archive whose end record is plain: the reader sees consistent sizes,
  // and the listing and content agree with unzip.
  const fs::path out = dir_ / "z64.zip";
  ASSERT_EQ(sh(std::string(kPython) + " -c \"import zipfile; z = zipfile.ZipFile('" + out.string() +
               "', 'w', zipfile.ZIP_DEFLATED)\nwith z.open('a.txt', 'w', force_zip64=True) as f: "
               "f.write(b'hello' * 100)\nz.close()\""),
            0);
  auto archive = open_file(out);
  // Two outcomes are accepted: a refusal as unsupported, or an archive that opens and then agrees
  // with unzip in full. Any other error fails.
  if (!archive) {
    EXPECT_EQ(archive.error(), ZipError::unsupported);
    return;
  }
  EXPECT_EQ(our_listing(*archive), unzip_listing(out));
  expect_contents_match(*archive, out);
}

TEST_F(ZipBrowser, CodePage437NamesAreDecoded) {
  // "M\x84rz.txt" without the UTF-8 flag: 0x84 is "ä" in code page 437.
  auto archive = open_spec(
      R"({"entries": [{"name": "MXrz.txt", "data": "x", "utf8_flag": false,
          "raw_name_hex": "4d84727a2e747874"}]})");
  ASSERT_TRUE(archive) << code_text(archive.error());
  ASSERT_EQ(archive->entries().size(), 1u);
  // The path is given in UTF-8, where "ä" takes the two bytes C3 A4, and read expects that same
  // form, not the raw name.
  EXPECT_EQ(archive->entries()[0].path, "M\xC3\xA4rz.txt");
  auto bytes = archive->read("M\xC3\xA4rz.txt", kNoCancel);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "x");
}

TEST_F(ZipBrowser, EndRecordBounds) {
  // An end record without a comment takes 22 bytes, so 21 cannot hold one.
  auto small = Archive::open(std::vector<std::uint8_t>(21, 0));
  EXPECT_EQ(small.error(), ZipError::invalid);
  auto none = Archive::open(std::vector<std::uint8_t>(5000, 'x'));
  EXPECT_EQ(none.error(), ZipError::invalid);

  const auto base = crafted(dir_, R"({"entries": [{"name": "a.txt", "data": "a"}]})");
  ASSERT_TRUE(Archive::open(base));
  auto trailing = base;
  // With an extra byte at the end, the comment length in the end record no longer reaches the end
  // of the data, so the record is not accepted.
  trailing.push_back(0);
  EXPECT_EQ(Archive::open(trailing).error(), ZipError::invalid);

  // 65,535 is the largest comment a 16-bit length allows. The end record then starts 22 + 65,535 =
  // 65,557 bytes before the end, the farthest back it can be.
  auto longest = Archive::open(
      crafted(dir_, R"({"entries": [{"name": "a.txt", "data": "a"}], "comment_length": 65535})"));
  EXPECT_TRUE(longest) << code_text(longest.error());

  // An archive without entries is just an end record, and that is valid, not an error.
  auto empty = Archive::open(crafted(dir_, R"({"entries": []})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries().empty());

  // Zeros hold no end record either, so source_limit and not invalid shows that the size is judged
  // first.
  std::vector<std::uint8_t> over(kArchiveByteLimit + 1, 0);
  EXPECT_EQ(Archive::open(std::move(over)).error(), ZipError::source_limit);
}

TEST_F(ZipBrowser, EntryAndNodeCounts) {
  // The prefix chooses between files at the top level and files in a folder that has no entry of
  // its own.
  auto entries = [](const std::string& prefix, int count) {
    std::string spec = R"({"entries": [)";
    for (int i = 0; i < count; ++i) {
      if (i) spec += ",";
      spec += R"({"name": ")" + prefix + std::to_string(i) + R"(", "method": "stored"})";
    }
    return spec + "]}";
  };
  EXPECT_TRUE(open_spec(entries("", 4096)));
  EXPECT_EQ(open_spec(entries("", 4097)).error(), ZipError::expansion_limit);
  // 4,096 files plus the folder they imply.
  EXPECT_EQ(open_spec(entries("a/", 4096)).error(), ZipError::expansion_limit);
  // 4,095 files and the implied folder make 4,096 nodes, exactly the limit.
  EXPECT_TRUE(open_spec(entries("a/", 4095)));
}

TEST_F(ZipBrowser, NameConflicts) {
  // Names clash after case folding, and folders count too: "A/x" and "a/y" are different files,
  // but their parents differ only in case. A path used both as file and as folder clashes in
  // either order. The split string literal keeps the "e" from being read as part of the hex
  // escape.
  const std::pair<const char*, const char*> clashes[] = {
      {"Readme.txt", "README.TXT"},
      {"A/x", "a/y"},
      {"docs", "docs/index.md"},
      {"docs/index.md", "docs"},
      {"stra\xC3\x9F"
       "e.txt",
       "STRASSE.txt"},  // full case folding: ß is ss
      {"same.txt", "same.txt"},
  };
  for (auto [first, second] : clashes) {
    SCOPED_TRACE(std::string(first) + " / " + second);
    auto archive = open_spec(std::string(R"({"entries": [{"name": ")") + first +
                             R"(", "data": "1"}, {"name": ")" + second + R"(", "data": "2"}]})");
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), ZipError::name_conflict);
  }
  // A folder entry followed by a file inside it is the normal layout and no conflict. The folder
  // is listed without its slash and with size 0.
  auto tree = open_spec(R"({"entries": [{"name": "a/"}, {"name": "a/b.txt", "data": "b"}]})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->entries(), (std::vector<Entry>{{"a", true, 0}, {"a/b.txt", false, 1}}));
}

TEST_F(ZipBrowser, UnsafeNamesInArchives) {
  // Same-length placeholders rewritten to the hostile bytes.
  const std::pair<const char*, const char*> names[] = {
      {"Xetc/passwd", "2f6574632f706173737764"},  // /etc/passwd
      {"XX/x", "2e2e2f78"},                       // ../x
      {"aXb", "615c62"},                          // a\b
  };
  for (auto [placeholder, hex] : names) {
    SCOPED_TRACE(hex);
    auto archive = open_spec(std::string(R"({"entries": [{"name": ")") + placeholder +
                             R"(", "data": "x", "raw_name_hex": ")" + hex + R"("}]})");
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), ZipError::path_invalid);
  }
  // The name is fine here; what is wrong is a folder that claims to have content, hence invalid
  // and not path_invalid.
  auto sized_dir = open_spec(R"({"entries": [{"name": "d/", "declare_size": 5}]})");
  EXPECT_EQ(sized_dir.error(), ZipError::invalid);
}

TEST_F(ZipBrowser, SafePathRule) {
  const std::string segment240(240, 's');
  const std::string segment241(241, 's');
  std::string segments33;
  // Builds "s/s/.../s" with 33 segments and no slash in front, so that nothing but the number of
  // segments can be the reason for refusal.
  for (int i = 0; i < 33; ++i) segments33 += i ? "/s" : "s";
  std::string long_name;
  // Ten segments of 99 letters and a slash are 1,000 bytes, and 24 more letters make 1,024. Each
  // segment stays well under the length limit, so the total length alone is tested.
  for (int i = 0; i < 10; ++i) long_name += std::string(99, 'n') + "/";
  long_name += std::string(24, 'n');  // 1,024 bytes
  const std::string longer_name = long_name + "n/";
  // Includes names that Windows treats specially: drive prefixes, device names with or without an
  // extension, and a trailing dot or space. "a\xC2\x85" is a control character beyond ASCII, so
  // checking single bytes below 0x20 is not enough.
  const std::string refused[] = {"/etc/passwd", "../x",  "a/./b",     "a//b",     "C:x",
                                 "con.txt",     "LPT1",  "name.",     "name ",    "a\\b",
                                 "a\tb",        "a\x7f", "a\xC2\x85", segment241, segments33,
                                 longer_name,   "",      "/"};
  for (const std::string& name : refused) {
    EXPECT_EQ(safe_path(name).error(), ZipError::path_invalid) << name;
  }
  // Near misses that must pass: com10 is no device name, console.log merely begins like one, and
  // C2 A0 is a space character, not a control. The 1,024-byte name passes with a slash added, so
  // the slash is removed before the length is measured.
  const std::pair<std::string, std::string> accepted[] = {
      {".git/config", ".git/config"}, {"com10", "com10"},        {"console.log", "console.log"},
      {segment240, segment240},       {"dir/", "dir"},           {long_name + "/", long_name},
      {"数据/表.csv", "数据/表.csv"}, {"a\xC2\xA0", "a\xC2\xA0"}};
  for (const auto& [name, normalised] : accepted) {
    auto path = safe_path(name);
    ASSERT_TRUE(path) << name;
    EXPECT_EQ(*path, normalised);
  }
  // A leaf is a single segment: an inner slash is refused, while a trailing one is dropped as in
  // safe_path.
  EXPECT_EQ(safe_leaf("a/b").error(), ZipError::path_invalid);
  EXPECT_EQ(*safe_leaf("out/"), "out");
}

TEST_F(ZipBrowser, BombsAndDamagedData) {
  // Ten million repeated bytes deflate past 1,000 : 1.
  auto ratio = open_spec(R"({"entries": [{"name": "bomb", "data": "a", "repeat": 10000001}]})");
  EXPECT_EQ(ratio.error(), ZipError::expansion_limit);

  // Declared sizes that lie: below the real one (the stream is cut off at
  // the declared size), above it, and exactly 1,000 times the compressed
  // size (accepted at open, caught when read).
  auto below = open_spec(
      R"({"entries": [{"name": "f", "data": "abcdefgh", "repeat": 4000, "declare_size": 100}]})");
  // Opening succeeds because 100 is a plausible size for the compressed data; the lie shows when
  // the 32,000 real bytes come out.
  ASSERT_TRUE(below) << code_text(below.error());
  EXPECT_EQ(below->read("f", kNoCancel).error(), ZipError::expansion_limit);

  auto above = open_spec(
      R"({"entries": [{"name": "f", "data": "abcdefgh", "repeat": 4000, "declare_size": 40000}]})");
  ASSERT_TRUE(above);
  // The stream ends after 32,000 of the promised 40,000 bytes, which counts as damage and not as
  // expansion.
  EXPECT_EQ(above->read("f", kNoCancel).error(), ZipError::invalid);

  auto stored =
      crafted(dir_, R"({"entries": [{"name": "s", "data": "stored bytes", "method": "stored"}]})");
  auto flipped = stored;
  // The fixed part of a local header is 30 bytes and the name takes one more, so the data starts
  // at offset 31.
  const std::size_t data_at = 30 + 1;  // local header, name "s", no extra
  // Turns the first letter "s" into "S". The length stays right, so the checksum alone can reveal
  // the change.
  flipped[data_at] ^= 0x20;
  auto damaged = Archive::open(std::move(flipped));
  // Opening does not check the data, so the damaged archive still opens and fails when the entry
  // is read.
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->read("s", kNoCancel).error(), ZipError::invalid);
  auto intact = Archive::open(std::move(stored));
  ASSERT_TRUE(intact);
  auto bytes = intact->read("s", kNoCancel);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "stored bytes");
}

TEST_F(ZipBrowser, RatioBoundary) {
  // Compressed size of 'z' * 3000 deflated, then a declared size of exactly
  // 1,000 times it (accepted) and one more byte (refused).
  const auto base = crafted(dir_, R"({"entries": [{"name": "f", "data": "z", "repeat": 3000}]})");
  // The first local header starts at offset 0, and its compressed size is at byte 18. The data is
  // the same in both archives below, so the size applies to them as well.
  const std::uint32_t compressed = *u32_at(base, 18);
  // The finer counterpart of an over-limit ratio: the limit is checked to the byte, so a ratio
  // just above 1,000 must not be rounded down to it.
  for (std::uint64_t declared :
       {std::uint64_t{compressed} * 1000, std::uint64_t{compressed} * 1000 + 1}) {
    auto archive =
        open_spec(R"({"entries": [{"name": "f", "data": "z", "repeat": 3000, "declare_size": )" +
                  std::to_string(declared) + "}]}");
    if (declared == std::uint64_t{compressed} * 1000) {
      EXPECT_TRUE(archive) << code_text(archive.error());
    } else {
      EXPECT_EQ(archive.error(), ZipError::expansion_limit);
    }
  }
}

TEST_F(ZipBrowser, ReadsAreExactAndProbed) {
  auto archive = open_spec(
      R"({"entries": [{"name": "a/"}, {"name": "a/b.txt", "data": "0123456789", "repeat": 10000}]})");
  ASSERT_TRUE(archive);
  // A folder cannot be read, even though it is listed. The name must match exactly: case folding
  // and dropping the slash apply when names are checked at open, not when they are looked up.
  EXPECT_EQ(archive->read("a", kNoCancel).error(), ZipError::entry_missing);
  EXPECT_EQ(archive->read("A/B.TXT", kNoCancel).error(), ZipError::entry_missing);
  EXPECT_EQ(archive->read("a/b.txt/", kNoCancel).error(), ZipError::entry_missing);
  // The probe runs before the lookup, before each 32 KiB chunk and once at
  // the end: 100,000 bytes take 4 chunks and the end-of-stream read.
  int probes = 0;
  auto counted = archive->read("a/b.txt", [&] {
    ++probes;
    return ZipStatus();
  });
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->size(), 100000u);
  // One call before the lookup, five around the reads (100,000 / 32,768 gives 4 chunks, plus the
  // read that finds the end) and one at the finish: 7 in all.
  EXPECT_EQ(probes, 1 + 5 + 1);
  int calls = 0;
  auto cancelled = archive->read("a/b.txt", [&]() -> ZipStatus {
    // Call 1 comes before the lookup and call 2 before the first chunk, so call 3 stops the read
    // between two chunks. The caller gets the probe's own error and no partial data.
    if (++calls == 3) return core::fail(ZipError::cancelled);
    return {};
  });
  EXPECT_EQ(cancelled.error(), ZipError::cancelled);
}

// Archives laid out by hand, record by record, for the cases no archiver
// writes: stored entries whose local and central records may disagree.
struct Layout {
  // The archive as built so far. Records are appended in file order, so a position in this vector
  // is also an offset in the archive.
  std::vector<std::uint8_t> bytes;

  // Writes the low 16 bits, low byte first, as ZIP stores its numbers; higher bits are dropped.
  void u16(std::uint32_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    // The low half goes first, which makes the four bytes little-endian as a whole.
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void text(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  // The offset the next record will get. Take it before writing the record that others must point
  // to.
  std::uint32_t at() const { return static_cast<std::uint32_t>(bytes.size()); }

  static std::uint32_t crc(std::string_view data) {
    // ZIP uses the same CRC-32 as zlib, with 0 as the starting value.
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }
  // What one header says about its entry.
  struct Header {
    // Local and central records each get their own Header, so a test can make the two disagree
    // about the same entry.
    std::string name;
    std::string data;  // the bytes the sizes and CRC describe
    // 0 means stored. Another value changes what the header claims, while the data is still
    // written as it is.
    std::uint16_t method = 0;
  };
  // A local header and the stored data; its offset.
  std::uint32_t local(const Header& h, std::string_view data) {
    // Saved before anything is written, because the central record has to point at the signature,
    // not behind the data.
    const std::uint32_t offset = at();
    u32(0x04034b50);
    u16(20);
    u16(0);
    u16(h.method);
    u32(0);
    u32(crc(h.data));
    // The compressed size comes from the bytes really written, the other size and the CRC from
    // what the header describes. For an honest stored entry the two sizes are equal.
    u32(static_cast<std::uint32_t>(data.size()));
    u32(static_cast<std::uint32_t>(h.data.size()));
    u16(static_cast<std::uint32_t>(h.name.size()));
    u16(0);
    text(h.name);
    text(data);
    return offset;
  }
  void central(const Header& h, std::uint32_t local_offset) {
    u32(0x02014b50);
    // The high byte 3 names Unix as the maker, which gives the upper half of the external
    // attributes below its meaning as a file mode.
    u16(0x031E);  // made on Unix
    u16(20);
    u16(0);
    u16(h.method);
    u32(0);
    u32(crc(h.data));
    // Written twice because stored data has the same size compressed and uncompressed.
    u32(static_cast<std::uint32_t>(h.data.size()));
    u32(static_cast<std::uint32_t>(h.data.size()));
    u16(static_cast<std::uint32_t>(h.name.size()));
    u16(0);
    u16(0);
    u16(0);
    u16(0);
    // Mode 0100644 is an ordinary file, so the entry is not taken for a link or a folder.
    u32(0100644u << 16);
    u32(local_offset);
    text(h.name);
  }
  void end(std::uint32_t count, std::uint32_t directory, std::uint32_t comment_length) {
    // The directory size is everything since its start, so this must be called straight after the
    // last central record.
    const std::uint32_t size = at() - directory;
    u32(0x06054b50);
    u16(0);
    u16(0);
    u16(count);
    u16(count);
    u32(size);
    u32(directory);
    // Writes the length alone. The caller has to append that many comment bytes, or the record
    // will not reach the end of the archive.
    u16(comment_length);
  }
};

TEST_F(ZipBrowser, TheEndRecordsDirectoryServesEveryCheckAndRead) {
  // A first directory lists a.txt; the first end record's comment holds a
  // second directory listing b.txt and the last end record, the one unzip
  // reads. Names, sizes and bytes all come from that one.
  Layout zip;
  // The length differs from that of b.txt, so a size taken from the wrong directory would show.
  const std::string a(17, 'a');
  const std::uint32_t a_at = zip.local({"a.txt", a}, a);
  const std::uint32_t b_at = zip.local({"b.txt", "bbbb"}, "bbbb");
  // The two local records take 30 + 5 + 17 and 30 + 5 + 4 bytes, so the first directory starts at
  // 91.
  const std::uint32_t first = zip.at();
  zip.central({"a.txt", a}, a_at);
  Layout tail;  // the comment of the first end record
  // The comment begins behind the first directory and its 22-byte end record. That directory is 46
  // + 5 = 51 bytes long, so the second one starts at 91 + 51 + 22 = 164.
  const std::uint32_t second = first + (zip.at() - first) + 22;
  tail.bytes.assign(second, 0);  // offsets in tail count from the archive's start
  tail.central({"b.txt", "bbbb"}, b_at);
  tail.end(1, second, 0);
  // Cuts off the 164 filler zeros and leaves the second directory and its end record, 51 + 22 = 73
  // bytes.
  const std::vector<std::uint8_t> comment(tail.bytes.begin() + second, tail.bytes.end());
  // The comment length covers those 73 bytes, so this end record also reaches exactly to the end
  // of the file. Both are well formed, and the choice between them is what is tested.
  zip.end(1, first, static_cast<std::uint32_t>(comment.size()));
  zip.bytes.insert(zip.bytes.end(), comment.begin(), comment.end());

  const fs::path path = dir_ / "two-directories.zip";
  write_text(path, std::string(zip.bytes.begin(), zip.bytes.end()));
  auto archive = Archive::open(zip.bytes);
  ASSERT_TRUE(archive) << code_text(archive.error());
  EXPECT_EQ(archive->entries(), (std::vector<Entry>{{"b.txt", false, 4}}));
  EXPECT_EQ(our_listing(*archive), unzip_listing(path));
  expect_contents_match(*archive, path);
  auto b = archive->read("b.txt", kNoCancel);
  ASSERT_TRUE(b) << code_text(b.error());
  EXPECT_EQ(std::string(b->begin(), b->end()), "bbbb");
  // The bytes of a.txt are still in the archive, but an entry exists only if the chosen directory
  // lists it.
  EXPECT_EQ(archive->read("a.txt", kNoCancel).error(), ZipError::entry_missing);
}

TEST_F(ZipBrowser, LocalHeadersMustAgreeWithTheDirectory) {
  using Header = Layout::Header;
  using Records = std::vector<std::pair<Header, std::uint32_t>>;  // central record, local offset
  struct Case {
    const char* what;
    // Returns what the directory should say and where each central record points, which need not
    // match the local records just written.
    std::function<Records(Layout&)> lay;  // writes the local records
    std::optional<ZipError> expected;     // none: opens and reads back
  };
  const Case cases[] = {
      {"consistent",
       [](Layout& z) {
         const Header a{"a.txt", "alpha"}, b{"b.txt", "beta"};
         // Laid down first so that b's record follows it directly, with no overlap or gap.
         const std::uint32_t a_at = z.local(a, a.data);
         return Records{{a, a_at}, {b, z.local(b, b.data)}};
       },
       std::nullopt},
      {"a central name over another entry's local header",
       [](Layout& z) {
         // Both names are five bytes and the data is identical, so the name is the sole
         // difference.
         return Records{{Header{"b.txt", "alpha"}, z.local({"a.txt", "alpha"}, "alpha")}};
       },
       ZipError::name_conflict},
      {"another method in the local header",
       [](Layout& z) {
         // The local header says method 8, deflate, while the directory says stored. Following one
         // or the other would give different bytes for the same entry.
         return Records{{Header{"a.txt", "alpha"}, z.local({"a.txt", "alpha", 8}, "alpha")}};
       },
       ZipError::name_conflict},
      {"other sizes and CRC in the local header",
       [](Layout& z) {
         // The local record describes 8 bytes, the directory 5. "alpha" is a prefix of "alphabet",
         // so a reader that ignored the local header would return something plausible.
         return Records{{Header{"a.txt", "alpha"}, z.local({"a.txt", "alphabet"}, "alphabet")}};
       },
       ZipError::name_conflict},
      {"data running over the next entry's header",
       [](Layout& z) {
         // a's data is "alpha" and then b's whole local record.
         const Header b{"b.txt", "beta"};
         // Built in a separate Layout to get the bytes of a complete local record, which then
         // become part of a's data.
         Layout record;
         record.local(b, b.data);
         const Header a{"a.txt", "alpha" + std::string(record.bytes.begin(), record.bytes.end())};
         const std::uint32_t a_at = z.local(a, a.data);
         // b's header lies 30 header bytes, 5 name bytes and the 5 of "alpha" behind a's, inside
         // a's data. Each local header agrees with its central record, so the overlap alone is
         // wrong.
         return Records{{a, a_at}, {b, a_at + 30 + 5 + 5}};
       },
       ZipError::name_conflict},
      {"a local header inside the central directory",
       [](Layout& z) {
         z.local({"a.txt", "alpha"}, "alpha");
         // After the local record, at() is where the directory will begin, so the entry points at
         // its own central record instead of a local header.
         return Records{{Header{"a.txt", "alpha"}, z.at()}};
       },
       ZipError::unsupported},
  };
  for (const Case& c : cases) {
    Layout zip;
    const Records records = c.lay(zip);
    // Must be taken after lay has written the local records, since the directory follows them
    // directly.
    const std::uint32_t directory = zip.at();
    for (const auto& [header, offset] : records) zip.central(header, offset);
    zip.end(static_cast<std::uint32_t>(records.size()), directory, 0);
    auto archive = Archive::open(zip.bytes);
    if (c.expected) {
      ASSERT_FALSE(archive) << c.what;
      EXPECT_EQ(archive.error(), *c.expected) << c.what;
      continue;
    }
    ASSERT_TRUE(archive) << c.what << ": " << code_text(archive.error());
    // Reached by the consistent case alone: it shows that the hand-made layout is sound, so the
    // refusals above come from the one thing each case changes.
    for (const auto& [header, offset] : records) {
      auto bytes = archive->read(header.name, kNoCancel);
      ASSERT_TRUE(bytes) << c.what;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), header.data) << c.what;
    }
  }
}

}  // namespace
}  // namespace ostrel::archive
