// Documents made by LibreOffice in a vault, extracted the way the UI does
// it (each job's bytes taken from the program, the text handed back through
// the extraction-complete command), are found by search at their places.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/program_runner.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-office-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// LibreOffice converting `sources` into `out` with one filter.
void convert(const fs::path& home, const std::string& filter, const fs::path& out,
             const std::vector<fs::path>& sources) {
  std::vector<std::string> args{"/usr/bin/soffice", "--headless", "--convert-to", filter,
                                "--outdir",         out.string()};
  for (const auto& s : sources) args.push_back(s.string());
  auto r = testing::run_program(args, "", {"HOME=" + home.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

void make_documents(const fs::path& work, const fs::path& vault) {
  fs::create_directories(work / "src");
  const fs::path src = work / "src";
  std::ofstream(src / "report.html")
      << "<html><body><p>Quarterly revenue overview</p><p>The migration plan covers 北京 "
         "offices.</p><table><tr><td>alpha</td><td>budgetline zeta</td></tr></table></body></html>";
  std::ofstream(src / "manual.html")
      << "<html><body><p>Introduction to the manual</p><p style=\"page-break-before: "
         "always\">Second page mentions turbine maintenance</p></body></html>";
  std::ofstream(src / "budget.csv") << "name,amount\nwidget,12\ngizmo sprocket,7\n";
  std::ofstream(src / "slides.fodp") << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation>
<draw:page draw:name="one"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="10cm" svg:height="2cm"><draw:text-box><text:p>Opening slide</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="two"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="10cm" svg:height="2cm"><draw:text-box><text:p>Title here</text:p></draw:text-box></draw:frame><draw:frame svg:x="1cm" svg:y="4cm" svg:width="10cm" svg:height="2cm"><draw:text-box><text:p>Roadmap includes hydroponics</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>)";
  const fs::path home = work / "home";
  fs::create_directories(home);
  convert(home, "docx:MS Word 2007 XML", vault, {src / "report.html"});
  convert(home, "pdf:writer_pdf_Export", vault, {src / "manual.html"});
  convert(home, "xlsx", vault, {src / "budget.csv"});
  convert(home, "pptx", vault, {src / "slides.fodp"});
  // The CSV too is LibreOffice's: written from the workbook it made.
  convert(home, "csv", work, {vault / "budget.xlsx"});
  fs::rename(work / "budget.csv", vault / "table.csv");
}

// The UI's side of one job: the bytes to a file, their text extracted.
Json extract(const fs::path& work, const Json& job) {
  const std::string rel = job["relPath"];
  const std::string kind = rel.substr(rel.rfind('.') + 1);
  const fs::path file = work / ("job." + kind);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& b : job["bytes"]) out.put(static_cast<char>(b.get<int>()));
  }
  auto r = testing::run_program(
      {"/usr/bin/python3", std::string(OSTREL_DESKTOP_TEST_FIXTURES) + "/extract_document.py",
       file.string(), kind},
      "", {"HOME=" + (work / "home").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto parsed = core::parse_json(r.out);
  EXPECT_TRUE(parsed) << r.out;
  return parsed ? *parsed : Json();
}

TEST(OfficeExtraction, LibreOfficeDocumentsAreFoundAtTheirPlaces) {
  TempRoot root;
  const fs::path vault = root.path() / "vault";
  const fs::path work = root.path() / "work";
  fs::create_directories(vault);
  fs::create_directories(work);
  std::ofstream(vault / "note.md") << "a note about sprocket storage";
  make_documents(work, vault);
  if (HasFatalFailure()) return;

  testing::LiveDriver program(testing::folders_under(root.path()));
  ASSERT_TRUE(program.running());
  const Json picked = testing::pick_vault(program, vault);
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string rid = picked["ok"]["recentId"];

  std::vector<std::string> extracted;
  for (int id = 10; id < 30; ++id) {
    const Json next = program.call(id, "knowledge_search_next_extraction", {{"recentId", rid}});
    ASSERT_TRUE(next.contains("ok")) << next.dump();
    if (next["ok"].is_null()) break;
    const Json& job = next["ok"];
    const Json done = program.call(100 + id, "knowledge_search_complete_extraction",
                                   {{"recentId", rid},
                                    {"relPath", job["relPath"]},
                                    {"stableId", job["stableId"]},
                                    {"sourceHash", job["sourceHash"]},
                                    {"result", extract(work, job)}});
    ASSERT_EQ(done, Json({{"id", 100 + id}, {"ok", true}})) << job["relPath"];
    extracted.push_back(job["relPath"]);
  }
  std::sort(extracted.begin(), extracted.end());
  EXPECT_EQ(extracted, (std::vector<std::string>{"budget.xlsx", "manual.pdf", "report.docx",
                                                 "slides.pptx", "table.csv"}));

  struct Case {
    const char* query;
    const char* rel_path;
    Json location;  // the members that place the hit
  };
  const std::vector<Case> cases = {
      {"turbine", "manual.pdf", {{"kind", "pdf"}, {"page", 2}}},
      {"hydroponics", "slides.pptx", {{"kind", "pptx"}, {"slide", 2}, {"block", 2}}},
      {"北京", "report.docx", {{"kind", "docx"}, {"paragraph", 2}, {"table", nullptr}}},
      {"budgetline", "report.docx", {{"kind", "docx"}, {"table", 1}, {"row", 1}, {"cell", 2}}},
      {"sprocket", "budget.xlsx", {{"kind", "xlsx"}, {"sheet", "budget"}, {"address", "A3"}}},
      {"sprocket", "table.csv", {{"kind", "csv"}, {"row", 3}, {"column", 1}}},
  };
  int id = 200;
  for (const auto& c : cases) {
    const Json found =
        program.call(id++, "knowledge_search", {{"recentId", rid}, {"query", c.query}});
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    const Json* doc = nullptr;
    for (const auto& d : found["ok"]["documents"])
      if (d["relPath"] == c.rel_path) doc = &d;
    ASSERT_NE(doc, nullptr) << c.query << " not found in " << c.rel_path << ": " << found.dump();
    ASSERT_FALSE((*doc)["matches"].empty()) << c.query;
    const Json& location = (*doc)["matches"][0]["location"];
    for (const auto& [key, value] : c.location.items())
      EXPECT_EQ(location[key], value) << c.query << " in " << c.rel_path << ": " << location.dump();
  }
  // The note holding the same word is found beside the workbook and the CSV.
  const Json both =
      program.call(id++, "knowledge_search", {{"recentId", rid}, {"query", "sprocket"}});
  std::vector<std::string> paths;
  for (const auto& d : both["ok"]["documents"]) paths.push_back(d["relPath"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"budget.xlsx", "note.md", "table.csv"}));
}

}  // namespace
}  // namespace ostrel::desktop
