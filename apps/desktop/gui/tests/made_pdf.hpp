#pragma once
// PDFs for the window tests, made by LibreOffice from plain text: one page
// per string, so each page holds exactly the words a test looks for; and a
// PDF written by hand whose Chinese font names a predefined CMap.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/page_driver.hpp"

namespace ostrel::desktop::testing {

inline bool run_program(const std::string& program, const std::vector<std::string>& args,
                        const fs::path& cwd = {}) {
  core::Command command;
  command.program = program;
  command.search_path = true;
  command.args = args;
  if (!cwd.empty()) command.working_directory = cwd.string();
  return run_to_end(command).success();
}

// "<dir>/<stem>.pdf" with the given pages; LibreOffice's profile is kept in
// "<dir>/lo" so that tests running side by side do not share one.
inline fs::path make_pdf_of(const fs::path& dir, const std::string& stem,
                            const std::vector<std::string>& pages) {
  const fs::path text = dir / (stem + ".txt");
  std::string body;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    body += pages[i] + "\n";
    if (i + 1 < pages.size()) body += "\f";
  }
  write_file(text, body);
  EXPECT_TRUE(
      run_program("soffice", {"--headless", "-env:UserInstallation=file://" + (dir / "lo").string(),
                              "--convert-to", "pdf", "--outdir", dir.string(), text.string()}));
  fs::remove(text);
  return dir / (stem + ".pdf");
}

// "<dir>/<stem>.pdf": one page whose text `ucs2_hex` (UCS-2 code units in
// hex, "4E2D6587" for 中文) is set in STSong-Light with the predefined CMap
// UniGB-UCS2-H, no font embedded: its text is read only through the CMap.
inline fs::path make_cmap_pdf(const fs::path& dir, const std::string& stem,
                              const std::string& ucs2_hex) {
  const std::string content = "BT /F1 36 Tf 40 100 Td <" + ucs2_hex + "> Tj ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 6 0 R >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H "
      "/DescendantFonts [5 0 R] >>",
      "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry "
      "(Adobe) /Ordering (GB1) /Supplement 4 >> /FontDescriptor 7 0 R /DW 1000 >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [-25 -254 1000 880] "
      "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  const fs::path out = dir / (stem + ".pdf");
  write_file(out, pdf);
  return out;
}

}  // namespace ostrel::desktop::testing
