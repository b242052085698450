#pragma once
// PDFs for the window tests, made by LibreOffice from plain text: one page
// per string, so each page holds exactly the words a test looks for.
#include <gtest/gtest.h>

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

}  // namespace ostrel::desktop::testing
