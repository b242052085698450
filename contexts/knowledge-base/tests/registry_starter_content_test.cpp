/*
 * Checks that the help centre documents compiled into the library equal the source files on disk,
 * and that both keep to the agreed form. kPaths is the reference list: its order must match the
 * embedded documents, and the content digest is computed in that order. One test compares bytes
 * and digest, one checks the starter spec built from the documents, and one parses each document's
 * front matter and follows its wiki links. Adding, renaming or removing a document therefore means
 * updating kPaths and the fixed counts along with the content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/registry/starter/starter.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::registry::starter {
namespace {

namespace fs = std::filesystem;

const fs::path kContentDir =
    fs::path(OSTREL_SOURCE_DIR) / "contexts/knowledge-base/registry/starter/content";

// The help centre's table of documents.
const std::vector<std::string> kPaths = {
    "与智能体协作/三种模式：对话、编辑、创作.md",
    "与智能体协作/常用快捷指令与 @ 关联.md",
    "与智能体协作/查看结果与处理操作确认.md",
    "与智能体协作/添加文件和选区作为上下文.md",
    "与智能体协作/配置模型.md",
    "常见问题与故障排除/文件无法打开.md",
    "常见问题与故障排除/模型连接或任务执行失败.md",
    "常见问题与故障排除/笔记没有保存或出现冲突.md",
    "常见问题与故障排除/获取帮助与提交反馈.md",
    "开始使用/Ostrel 是什么.md",
    "开始使用/下载与安装（Windows）.md",
    "开始使用/下载与安装（macOS）.md",
    "开始使用/创建或打开知识库.md",
    "开始使用/创建第一篇笔记.md",
    "开始使用/完成第一次智能体协作.md",
    "开始使用/打开一篇本地文档.md",
    "开始使用/认识界面：导航栏与三栏布局.md",
    "扩展与设置/外观与常用设置.md",
    "扩展与设置/安装、启用和管理扩展.md",
    "扩展与设置/数据位置、备份和隐私.md",
    "扩展与设置/用 Zovar 把知识库变成文档站.md",
    "扩展与设置/配置网页剪藏.md",
    "更新日志/更新日志.md",
    "由此开始/从这里开始.md",
    "知识库与笔记/创建和编辑笔记.md",
    "知识库与笔记/支持的文档格式.md",
    "知识库与笔记/整理文件与文件夹.md",
    "知识库与笔记/查找笔记与资料.md",
    "知识库与笔记/链接、图片和附件.md",
    "阅读器/围绕资料与智能体讨论.md",
    "阅读器/在资料中查找内容.md",
    "阅读器/打开资料与阅读队列.md",
    "阅读器/批注与保存阅读成果.md",
    "随手记/快速记录想法.md",
    "随手记/把记录用于后续工作.md",
    "随手记/查看和整理记录.md",
};

// `keys` records each key in file order, repeats included, while `scalars` holds only keys with a
// value on their own line. A list key such as `redirect_from:` is thus in `keys` but not in
// `scalars`.
struct FrontMatter {
  std::vector<std::string> keys;
  std::map<std::string, std::string> scalars;
  std::vector<std::string> redirect_from;
  std::string body;
};

// The front matter form every document uses: "---", scalar keys, one list
// key with "  - " items, "---".
std::optional<FrontMatter> parse_front_matter(std::string_view text, std::string& why) {
  // CRLF files fail here, because the newline must directly follow the dashes.
  if (!text.starts_with("---\n")) {
    why = "does not open with ---";
    return std::nullopt;
  }
  FrontMatter fm;
  std::size_t pos = 4;
  std::string list_key;
  while (true) {
    // A line counts only once its newline is found, so a closing "---" that ends the file without
    // one is reported as not closed.
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      why = "front matter is not closed";
      return std::nullopt;
    }
    const std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    if (line == "---") break;
    // List items are tested before the colon split, which rejects any line that starts with a
    // space.
    if (line.starts_with("  - ")) {
      if (list_key != "redirect_from") {
        why = "list item outside redirect_from";
        return std::nullopt;
      }
      fm.redirect_from.push_back(line.substr(4));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.starts_with(" ")) {
      why = "malformed line: " + line;
      return std::nullopt;
    }
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    fm.keys.push_back(key);
    // An empty value opens a list and a filled one closes it: after `redirect_from:` items are
    // accepted, but after a following `type: note` they are errors.
    list_key = value.empty() ? key : "";
    if (!value.empty()) fm.scalars[key] = value;
  }
  // The blank line after the closing "---" stays in the body as a leading newline, which the
  // heading check relies on.
  fm.body = std::string(text.substr(pos));
  return fm;
}

// Binary mode keeps sizes and bytes exact for the digest. A file that can't be opened reads as an
// empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StarterContent, EmbeddedDocumentsMatchTheSourceFiles) {
  const auto& docs = help_center_documents();
  // Fatal, since the loop below indexes kPaths by the position in `docs`.
  ASSERT_EQ(docs.size(), kPaths.size());
  core::Sha256 digest;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kContentDir)) {
    if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), kContentDir).string());
  }
  EXPECT_EQ(on_disk, std::set<std::string>(kPaths.begin(), kPaths.end()));
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].path, kPaths[i]);
    const std::string file = read_file(kContentDir / kPaths[i]);
    EXPECT_EQ(docs[i].bytes, file) << kPaths[i] << " is stale: rebuild the library";
    // Each record is path, byte count and contents, so a file `a.md` holding `abc` feeds
    // "a.md\n3\nabc". The count marks where one file ends and the next path begins.
    digest.update(kPaths[i] + "\n" + std::to_string(file.size()) + "\n" + file);
  }
  const auto raw = digest.finish();
  EXPECT_EQ(help_center_content_digest(), "sha256:" + core::hex_lower(raw))
      << "run registry/starter/tools/update_help_center.py after editing the documents";
}

TEST(StarterContent, SpecNamesTheLandingDocument) {
  const StarterSpec spec = help_center_spec();
  EXPECT_EQ(spec.key, "ostrel-help-v1");
  EXPECT_EQ(spec.directory, "Ostrel 帮助中心");
  EXPECT_EQ(spec.landing_document, "由此开始/从这里开始.md");
  ASSERT_EQ(spec.files.size(), 36u);
  EXPECT_TRUE(std::any_of(spec.files.begin(), spec.files.end(),
                          [&](const StarterFile& f) { return f.path == spec.landing_document; }));
  for (const auto& f : spec.files) {
    EXPECT_TRUE(identity::admit(f.path)) << f.path;
    EXPECT_FALSE(is_app_private(f.path)) << f.path;
  }
}

TEST(StarterContent, FrontMatterFollowsTheHelpCentreForm) {
  // Exactly two lowercase segments and a closing slash: `start/first-note/` matches, `/start/` and
  // `a--b/c/` don't.
  const std::regex slug(R"(^[a-z0-9]+(-[a-z0-9]+)*/[a-z0-9]+(-[a-z0-9]+)*/$)");
  std::set<std::string> titles;
  for (const auto& p : kPaths) titles.insert(fs::path(p).stem().string());
  int versioned = 0;
  // Declared outside the loop so that a redirect repeated in two different documents is caught
  // too.
  std::set<std::string> redirects;
  for (const auto& doc : help_center_documents()) {
    const std::string path(doc.path);
    ASSERT_TRUE(core::is_valid_utf8(doc.bytes)) << path;
    std::string why;
    auto fm = parse_front_matter(doc.bytes, why);
    ASSERT_TRUE(fm) << path << ": " << why;
    const bool landing = path == kHelpCenterLanding;
    std::vector<std::string> expected_keys = {"description", "draft", "type", "redirect_from"};
    // An `applicable_version` key left empty is missing from `scalars`, so it isn't expected and
    // the key comparison fails.
    if (fm->scalars.contains("applicable_version")) {
      expected_keys.push_back("applicable_version");
      ++versioned;
      EXPECT_TRUE(fm->scalars["applicable_version"].starts_with("Ostrel ")) << path;
    }
    // Compares order as well as presence, with the optional version key last.
    EXPECT_EQ(fm->keys, expected_keys) << path;
    EXPECT_FALSE(fm->scalars["description"].empty()) << path;
    EXPECT_EQ(fm->scalars["description"].find(": "), std::string::npos) << path;
    EXPECT_EQ(fm->scalars["draft"], landing ? "false" : "true") << path;
    EXPECT_EQ(fm->scalars["type"], "note") << path;
    ASSERT_FALSE(fm->redirect_from.empty()) << path;
    for (const auto& r : fm->redirect_from) {
      EXPECT_TRUE(std::regex_match(r, slug)) << path << ": " << r;
      EXPECT_TRUE(redirects.insert(r).second) << "repeated redirect " << r;
    }
    // The body starts with the page title and every wiki link names a page.
    EXPECT_TRUE(fm->body.starts_with("\n# " + fs::path(path).stem().string() + "\n")) << path;
    // The whole text between the brackets is the target, so `[[page|label]]` would be looked up as
    // `page|label` and reported missing.
    const std::regex link(R"(\[\[([^\]\n`]+)\]\])");
    for (auto it = std::sregex_iterator(fm->body.begin(), fm->body.end(), link);
         it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (target == "链接" || target == "笔记名称") continue;  // examples of the syntax
      EXPECT_TRUE(titles.contains(target)) << path << " links to missing page " << target;
    }
  }
  EXPECT_EQ(versioned, 6);
}

}  // namespace
}  // namespace ostrel::kb::registry::starter
