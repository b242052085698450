/*
 * Checks how extensions, command-line arguments and file URIs are narrowed to paths the reader may
 * open, and how such requests then wait in a queue. The filters work on text alone, so no path
 * here has to exist.
 */
#include "apps/desktop/reader/open_path_inbox.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/reader/reader_supported_extension.hpp"

namespace ostrel::desktop {
namespace {

using Paths = std::vector<std::string>;

TEST(ReaderSupportedExtension, ListedKindsInAnyCaseAndNothingElse) {
  for (auto ext : {"pdf", "PDF", "Docx", "c", "markdown", "swift", "mp4", "OPUS", "yml", "zip"})
    EXPECT_TRUE(reader_supported_extension(ext)) << ext;
  // The extension is expected without its dot and must match as a whole: "pd" and "pdff" both
  // fail.
  for (auto ext : {"", "exe", "pd", "pdff", "doc", "mkv", "tar.gz", ".pdf", "PDF\xff"})
    EXPECT_FALSE(reader_supported_extension(ext)) << ext;
}

TEST(PdfPathsFromArgs, DecodesJoinsAndFilters) {
  struct Case {
    Paths argv;
    std::optional<std::string> cwd;
    Paths expected;
  };
  // A relative path is joined to the working directory and dropped when there is none. A name
  // without an extension, or with one that is not valid UTF-8, is kept; a leading dash does not
  // make an option.
  const std::vector<Case> cases = {
      {{"file:///Users/u/My%20Notes.pdf"}, "/w", {}},  // the program itself is never a path
      {{"prog", "file:///Users/u/My%20Notes.pdf"}, "/w", {"/Users/u/My Notes.pdf"}},
      {{"prog", "notes/a.md", "/abs/b.PDF"}, "/w", {"/w/notes/a.md", "/abs/b.PDF"}},
      {{"prog", "rel.pdf", "/abs/b.pdf"}, std::nullopt, {"/abs/b.pdf"}},
      {{"prog", "/abs/setup.exe", "/abs/README"}, "/w", {"/abs/README"}},
      {{"prog", "/abs/odd.\xff\xfe"}, "/w", {"/abs/odd.\xff\xfe"}},
      {{"prog", "", "--flag.sh"}, "/w", {"/w/--flag.sh"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_paths_from_args(c.argv, c.cwd), c.expected);
}

TEST(PathsFromOpenedUris, LocalSupportedFilesOnly) {
  // Stricter than the arguments: README is dropped here. A foreign host, a broken escape or an
  // encoded NUL drops the URI, while a query and fragment are merely cut off.
  Paths uris = {"file:///home/u/A%20B.pdf",
                "FILE://localhost/home/u/c.md",
                "file://server/share/d.pdf",
                "file:///home/u/README",
                "file:///home/u/e.exe",
                "https://example.com/f.pdf",
                "file:///",
                "file:///home/u/bad%2.pdf",
                "file:///home/u/nul%00.pdf",
                "file:///home/u/g.pdf?x#y"};
  EXPECT_EQ(paths_from_opened_uris(uris),
            (Paths{"/home/u/A B.pdf", "/home/u/c.md", "/home/u/g.pdf"}));
}

TEST(OpenPathInbox, KeepsArrivalOrderUntilTaken) {
  OpenPathInbox inbox;
  // The outer value says that the call worked, the inner nullopt that nothing waits.
  EXPECT_EQ(inbox.front().value(), std::nullopt);
  ASSERT_TRUE(inbox.push({{"/a.pdf"}, "open-with-cold"}));
  ASSERT_TRUE(inbox.push({{"/b.pdf", "/c.md"}, "open-with-warm"}));
  EXPECT_EQ(inbox.front().value()->origin, "open-with-cold");
  ASSERT_TRUE(inbox.pop_front());
  EXPECT_EQ(inbox.snapshot().value(),
            (std::vector<OpenPathRequest>{{{"/b.pdf", "/c.md"}, "open-with-warm"}}));
  ASSERT_TRUE(inbox.pop_front());
  ASSERT_TRUE(inbox.pop_front());  // empty: nothing to remove
  EXPECT_TRUE(inbox.snapshot().value().empty());
}

}  // namespace
}  // namespace ostrel::desktop
