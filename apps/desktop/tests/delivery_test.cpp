/*
 * Tests the two ways a finished document leaves the app: saving a craft bundle into a library
 * folder, and exporting a converted document to a path picked in a save dialog. The craft tests
 * cover argument decoding, the folder and member rules, and a real save against a store in a
 * temporary directory. The export tests drive conversion_export through ports built by one struct,
 * whose fields script the runtime's answers and count permits, while the write port calls the real
 * file writer. Tests that touch the disk make their own directory, so no files pass from one test
 * to another.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/output/editor_document_output.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "apps/desktop/tasks/conversion_export.hpp"
#include "apps/desktop/tasks/craft_bridge.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;

// Folds success and failure into one string, so a table row can hold "ok" or an error code in the
// same field. It needs a result whose error is itself a string.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// Binary mode keeps the bytes exactly as stored, so a comparison also catches altered line ends.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

kb::capture::CraftFile member(std::string name, std::string_view text) {
  return {std::move(name), std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Skips seven characters, the length of a "sha256:" prefix, and keeps the rest of the hash, which
// is the part a folder name carries.
std::string hex_of(std::string_view id) { return core::content_hash(id).substr(7); }

// A folder name is the cleaned title, the hash of the artifact id and the revision, joined as
// title-hash-rN. The hash keeps two artifacts with the same title apart, and the revision keeps
// two deliveries of one artifact apart.
TEST(CraftDelivery, FolderNameTable) {
  struct Case {
    std::string title;
    std::uint64_t revision;
    std::string expected_title;  // empty: refused
  };
  const std::string sixty(60, 'a');
  // "  My: Report?. " loses the colon, the question mark and the outer spaces and dot, which
  // leaves "My Report". A title of dots alone cleans to nothing and takes the fallback name, yet a
  // title that was empty from the start is refused. Sixty letters are cut to 40, a full-width
  // colon stays, and revisions run from 1 to 1,000,000.
  for (const Case& c : {Case{"  My: Report?. ", 7, "My Report"}, Case{"...", 1, "作品"},
                        Case{sixty, 1, std::string(40, 'a')}, Case{"a\x01\x7f/b|c", 1, "abc"},
                        Case{"标题：一", 1, "标题：一"}, Case{"x", 0, ""}, Case{"x", 1'000'001, ""},
                        Case{"x", 1'000'000, "x"}, Case{"", 1, ""}}) {
    SCOPED_TRACE(c.title);
    auto folder = craft_bridge::policy::folder("art-1", c.revision, c.title);
    if (c.expected_title.empty()) {
      EXPECT_EQ(code_of(folder), "craft_invalid_delivery");
      continue;
    }
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder,
              c.expected_title + "-" + hex_of("art-1") + "-r" + std::to_string(c.revision));
  }
  // Artifact ids are checked even though just their hash reaches the disk: empty, 513 bytes long,
  // or holding a control character is refused. The last id passes its length of 3 because a plain
  // literal would end at the NUL and arrive as "a".
  for (const std::string& id :
       {std::string(), std::string(513, 'a'), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_EQ(code_of(craft_bridge::policy::folder(id, 1, "t")), "craft_invalid_delivery");
}

// Every member is a plain, unique file name inside the bundle folder.
TEST(CraftDelivery, MemberRulesTable) {
  struct Case {
    std::vector<std::string> names;
    bool accepted;
  };
  // A bundle needs a member spelled exactly index.html, so "index.HTML" does not count. Scripts
  // and style sheets are refused beside it, as are separators, NUL and a leading dot. Names that
  // differ only in case clash, since they would be one file on a case-insensitive disk. The length
  // limit is 255 bytes: 252 letters plus ".md" just fit, 253 do not.
  for (const Case& c : {
           Case{{"index.html"}, true},
           Case{{"data.json", "shot.png", "notes.md", "index.html"}, true},
           Case{{}, false},
           Case{{"index.htm"}, false},
           Case{{"data.json", "index.HTML"}, false},
           Case{{"app.js", "index.html"}, false},
           Case{{"style.css", "index.html"}, false},
           Case{{"../x.html"}, false},
           Case{{"a/b.md", "index.html"}, false},
           Case{{"a\\b.md", "index.html"}, false},
           Case{{std::string("a\0.md", 5), "index.html"}, false},
           Case{{".hidden.md", "index.html"}, false},
           Case{{"Data.json", "data.JSON", "index.html"}, false},
           Case{{"index.html", "index.html"}, false},
           Case{{std::string(253, 'n') + ".md", "index.html"}, false},
           Case{{std::string(252, 'n') + ".md", "index.html"}, true},
       }) {
    std::vector<kb::capture::CraftFile> files;
    for (const auto& name : c.names) files.push_back(member(name, "x"));
    // front() on an empty vector is undefined, so the row without names needs its own label.
    EXPECT_EQ(craft_bridge::policy::members(files).has_value(), c.accepted)
        << (c.names.empty() ? "(none)" : c.names.front());
  }
}

TEST(CraftDelivery, SavesBundleOnceAndRegistersTheEntryPage) {
  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "home");
  auto vaults = knowledge::OpenVaults::create(dir / "data", dir / "home");
  auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
  ASSERT_TRUE(store);
  auto bridge = std::make_shared<ReaderBridge>(*store);
  // The shared pointer stays in a local of its own because the reference below must not outlive
  // the ledger.
  const auto managed = ReaderBridge::output_ledger(bridge);
  ReaderOutputLedger& ledger = *managed;
  craft_bridge::CraftSaveCommand command{
      "artifact-9", 2, "报告", {member("data.json", "{}"), member("index.html", "<p>hi</p>")}};
  auto first = craft_bridge::save(*vaults, ledger, command);
  ASSERT_TRUE(first) << first.error();
  // The title needs no cleaning here, so the expected folder is the title itself, the hash of the
  // id and "r2" for revision 2.
  const std::string folder = "报告-" + hex_of("artifact-9") + "-r2";
  EXPECT_EQ(first->rel_path, folder + "/index.html");
  const fs::path root = dir / "home" / "Documents" / "Craft 作品库";
  EXPECT_EQ(read_all(root / folder / "index.html"), "<p>hi</p>");
  EXPECT_EQ(read_all(root / folder / "data.json"), "{}");
  // Comparing dumped text instead of JSON values also pins the order of the members, which an
  // ordinary JSON comparison would ignore.
  EXPECT_EQ(first->to_json().dump(), core::OrderedJson({{"readerId", first->reader_id},
                                                        {"recentId", first->recent_id},
                                                        {"relPath", first->rel_path}})
                                         .dump());

  // Repeating an identical command succeeds and hands back the same path and ids, so a caller may
  // retry a delivery without registering the page twice.
  auto again = craft_bridge::save(*vaults, ledger, command);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->rel_path, first->rel_path);
  EXPECT_EQ(again->recent_id, first->recent_id);
  EXPECT_EQ(again->reader_id, first->reader_id);

  // Another member under a saved name is a store refusal; a bad name is
  // refused before anything is written.
  command.files.back() = member("index.html", "<p>changed</p>");
  auto differs = craft_bridge::save(*vaults, ledger, command);
  ASSERT_FALSE(differs);
  // The store's refusal comes back as JSON text inside the error string, so the test looks for the
  // code within it instead of comparing the whole string.
  EXPECT_NE(differs.error().find("\"code\":\"target-exists\""), std::string::npos)
      << differs.error();
  EXPECT_EQ(read_all(root / folder / "index.html"), "<p>hi</p>");
  craft_bridge::CraftSaveCommand escape{"artifact-10", 1, "x", {member("../evil.html", "x")}};
  EXPECT_EQ(code_of(craft_bridge::save(*vaults, ledger, escape)), "craft_invalid_delivery");
  // "../evil.html" would resolve from the bundle folder to this place directly under the library
  // root. The next check shows that the bundle folder was not created either.
  EXPECT_FALSE(fs::exists(root / "evil.html"));
  EXPECT_FALSE(fs::exists(root / ("x-" + hex_of("artifact-10") + "-r1")));
}

TEST(CraftDelivery, ArgumentReaderTable) {
  using core::Json;
  // Bytes travel as an array of numbers from 0 to 255. The rows below refuse a string in their
  // place, and also the number 256.
  const Json bytes = Json::array({60, 62});
  struct Case {
    const char* name;
    Json value;
    bool accepted;
  };
  // Arguments may be an object or an array in the order id, revision, title, files, and a file may
  // likewise be a [name, bytes] pair. Unknown members are ignored at the top level but refused
  // inside a file object, so adding a field to a file breaks callers while adding one to the
  // command does not.
  for (const Case& c : {
           Case{"object, unknown member ignored",
                {{"artifactId", "a"},
                 {"revision", 1},
                 {"title", "t"},
                 {"extra", true},
                 {"files", Json::array({{{"name", "i.html"}, {"bytes", bytes}}})}},
                true},
           Case{"array forms",
                Json::array({"a", 1, "t", Json::array({Json::array({"i.html", bytes})})}), true},
           Case{"file with an extra member",
                {{"artifactId", "a"},
                 {"revision", 1},
                 {"title", "t"},
                 {"files", Json::array({{{"name", "i.html"}, {"bytes", bytes}, {"x", 1}}})}},
                false},
           Case{"bytes as Base64",
                {{"artifactId", "a"},
                 {"revision", 1},
                 {"title", "t"},
                 {"files", Json::array({{{"name", "i.html"}, {"bytes", "PD4="}}})}},
                false},
           Case{"byte out of range",
                {{"artifactId", "a"},
                 {"revision", 1},
                 {"title", "t"},
                 {"files", Json::array({{{"name", "i.html"}, {"bytes", Json::array({256})}}})}},
                false},
           Case{"negative revision",
                {{"artifactId", "a"}, {"revision", -1}, {"title", "t"}, {"files", Json::array()}},
                false},
           Case{"missing files", {{"artifactId", "a"}, {"revision", 1}, {"title", "t"}}, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(craft_bridge::decode_command(c.value).has_value(), c.accepted);
  }
}

// Scripted surroundings for one export. Tests change the fields and then call ports(), whose
// lambdas hold a pointer to this object, so it must stay in place for as long as the ports are
// used.
struct Conversion {
  TempDir dir;
  core::Json reply;
  webview::DialogChoice choice;
  std::vector<webview::FileDialogOptions> dialogs;
  // Answers for successive authorize calls, with the last one repeated once the list runs out. It
  // must not be empty, because size() - 1 would then wrap around.
  std::vector<std::string> authorizations{"e:1:a", "e:1:a"};
  std::size_t asked = 0;
  int acquired = 0;
  int released = 0;
  bool release_ok = true;

  // The dialog answers out.docx by default, whatever the target format, so tests for "md" also
  // find their output under that name.
  Conversion() { choice = std::vector<std::string>{(dir / "out.docx").string()}; }
  void output(std::string name, std::string_view bytes) {
    reply = {{"name", std::move(name)},
             {"base64", core::base64_encode(bytes)},
             {"warnings", core::Json::array({"w"})}};
  }
  ConversionPorts ports() {
    ConversionPorts p;
    p.authorize = [this]() -> core::Result<std::string> {
      // With {"e:1:a", "e:2:b"} the first call gets entry 0, and the second and later calls get
      // entry 1.
      return authorizations[std::min(asked++, authorizations.size() - 1)];
    };
    p.exchange = [this](const std::string& method, const core::Json&) -> core::Result<core::Json> {
      if (method != "conversion.snapshot") return core::fail(std::string("unknown_method"));
      return reply;
    };
    p.save_dialog =
        [this](const webview::FileDialogOptions& o) -> core::Result<webview::DialogChoice> {
      dialogs.push_back(o);
      return choice;
    };
    p.acquire_permit = [this](const std::string&) -> core::Result<std::string> {
      ++acquired;
      return std::string("permit");
    };
    p.release_permit = [this](const std::string&) -> core::Status<> {
      // Counted before the failure branch, so the number means attempts to release and still
      // matches acquired when the runtime refuses.
      ++released;
      if (!release_ok) return core::fail(std::string("outcome_unknown"));
      return {};
    };
    p.write = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
      return output::write_conversion_export(fs::path(path), bytes);
    };
    return p;
  }
};

TEST(ConversionExport, SavesANewFileUnderThePermit) {
  Conversion c;
  c.output("报告.docx", "PK-bytes");
  auto saved = conversion_export(c.ports(), core::Json::object(), "docx");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["status"], "saved");
  // The size is that of the decoded content: "PK-bytes" has 8 bytes, while its Base64 form is
  // longer.
  EXPECT_EQ((*saved)["bytes"], 8);
  EXPECT_EQ((*saved)["path"], (c.dir / "out.docx").string());
  EXPECT_EQ((*saved)["warnings"], core::Json::array({"w"}));
  EXPECT_EQ(read_all(c.dir / "out.docx"), "PK-bytes");
  ASSERT_EQ(c.dialogs.size(), 1u);
  EXPECT_EQ(c.dialogs[0].title, "转换并另存为");
  // The name in the reply is merely the dialog's suggestion. The path written and reported is the
  // one the dialog returned.
  EXPECT_EQ(c.dialogs[0].default_path, "报告.docx");
  ASSERT_EQ(c.dialogs[0].filters.size(), 1u);
  EXPECT_EQ(c.dialogs[0].filters[0].name, "DOCX");
  EXPECT_EQ(c.dialogs[0].filters[0].extensions, std::vector<std::string>{"docx"});

  // The chosen file now exists: never replaced, and the permit goes back.
  c.output("报告.docx", "other");
  EXPECT_EQ(code_of(conversion_export(c.ports(), core::Json::object(), "docx")),
            "CONVERSION_TARGET_EXISTS");
  EXPECT_EQ(read_all(c.dir / "out.docx"), "PK-bytes");
  // The second run also took a permit, so an existing target is discovered after the permit is
  // granted and the refusal path has to release it.
  EXPECT_EQ(c.acquired, 2);
  EXPECT_EQ(c.released, 2);
}

// An unconfirmed permit release after the write is still a saved export.
TEST(ConversionExport, ReleaseFailureAfterTheWriteIsStillSaved) {
  Conversion c;
  c.release_ok = false;
  c.output("a.md", "# a");
  auto saved = conversion_export(c.ports(), core::Json::object(), "md");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["status"], "saved");
  EXPECT_EQ(c.released, 1);
}

TEST(ConversionExport, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(Conversion&)> arrange;
    const char* code;
  };
  const std::string exact(kConversionOutputLimit, 'x');
  // Each row starts from a fresh Conversion and changes just what it tests. A name may have up to
  // 512 bytes, and the content must hold at least one byte and at most the output limit.
  for (const Case& c : {
           Case{"slash in the name", [](Conversion& x) { x.output("a/b.md", "x"); },
                "CONVERSION_OUTPUT_INVALID"},
           Case{"backslash in the name", [](Conversion& x) { x.output("a\\b.md", "x"); },
                "CONVERSION_OUTPUT_INVALID"},
           Case{"name of 513 bytes", [](Conversion& x) { x.output(std::string(513, 'n'), "x"); },
                "CONVERSION_OUTPUT_INVALID"},
           Case{"name of 512 bytes", [](Conversion& x) { x.output(std::string(512, 'n'), "x"); },
                "ok"},
           Case{"unpadded Base64",
                [](Conversion& x) {
                  x.output("a.md", "x");
                  // Base64 comes in groups of four characters filled up with "=", so two
                  // characters on their own are refused instead of being decoded leniently.
                  x.reply["base64"] = "eA";
                },
                "CONVERSION_OUTPUT_INVALID"},
           Case{"no bytes", [](Conversion& x) { x.output("a.md", ""); }, "CONVERSION_OUTPUT_SIZE"},
           Case{"one byte over 16 MiB",
                [](Conversion& x) {
                  x.output("a.md", std::string(kConversionOutputLimit + 1, 'x'));
                },
                "CONVERSION_OUTPUT_SIZE"},
           Case{"runtime replaced during the dialog",
                [](Conversion& x) {
                  x.output("a.md", "x");
                  // The export has to ask for authorization again and compare the answers; asking
                  // once would see just the first value and miss the change.
                  x.authorizations = {"e:1:a", "e:2:b"};
                },
                "CONVERSION_AUTHORIZATION_CHANGED"},
           Case{"not a local path",
                [](Conversion& x) {
                  x.output("a.md", "x");
                  x.choice = std::vector<std::string>{"relative.md"};
                },
                "CONVERSION_TARGET_INVALID"},
       }) {
    SCOPED_TRACE(c.name);
    Conversion x;
    c.arrange(x);
    EXPECT_EQ(code_of(conversion_export(x.ports(), core::Json::object(), "md")), c.code);
    if (std::string_view(c.code) != "ok") {
      EXPECT_FALSE(fs::exists(x.dir / "out.docx"));
      // Equality covers refusals on both sides of the permit: none taken and none released, or one
      // of each.
      EXPECT_EQ(x.acquired, x.released);
    }
  }
  // Exactly 16 MiB is written.
  Conversion big;
  big.output("a.md", exact);
  auto saved = conversion_export(big.ports(), core::Json::object(), "md");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::file_size(big.dir / "out.docx"), kConversionOutputLimit);
}

TEST(ConversionExport, CancelledDialogWritesNothing) {
  Conversion c;
  c.output("a.md", "x");
  c.choice = std::nullopt;
  auto cancelled = conversion_export(c.ports(), core::Json::object(), "md");
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelling is a successful result with its own status, and its warnings are empty even though
  // the scripted reply carries one.
  EXPECT_EQ(*cancelled, core::Json({{"status", "cancelled"}, {"warnings", core::Json::array()}}));
  // The permit is requested after a path has been chosen, so a cancelled dialog has nothing to
  // release.
  EXPECT_EQ(c.acquired, 0);
  EXPECT_TRUE(fs::is_empty(c.dir.path()));
}

TEST(ConversionExport, RequestCheckTable) {
  // The limit applies to the source as serialized JSON. A string of limit - 2 characters plus its
  // quotes hits it exactly, and one more "x" goes over.
  const std::string padding(kConversionSourceLimit - 2, 'x');  // the two quotes
  EXPECT_TRUE(check_conversion_request("main", core::Json(padding), "pdf"));
  EXPECT_EQ(code_of(check_conversion_request("main", core::Json(padding + "x"), "pdf")),
            "CONVERSION_SOURCE_INVALID");
  // Targets match by exact lower-case spelling, so "PDF" is refused although "pdf" passes above.
  for (const char* target : {"PDF", "txt", ""})
    EXPECT_EQ(code_of(check_conversion_request("main", core::Json::object(), target)),
              "CONVERSION_SOURCE_INVALID");
  EXPECT_EQ(code_of(check_conversion_request("other", core::Json::object(), "md")),
            "CONVERSION_SOURCE_INVALID");
}

}  // namespace
}  // namespace ostrel::desktop::tasks
