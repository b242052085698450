#pragma once
// The dataset area's window tests: the installed program started on data a
// test put in place (tests/support/installed_window.hpp), driven through its
// page, with real keys and clicks; and what the dataset file holds, read by
// Python's sqlite3 module.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/tests/support/installed_window.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::datasets::testing {

namespace fs = std::filesystem;

class DatasetsWindowTest : public desktop::testing::InstalledWindowTest {
 protected:
  const desktop::testing::PageOptions page_options{.wait_ms = 60000, .stop_after_failure = true};
};

// What a Python script prints, given its arguments; nothing (and a test
// failure) when it does not end well.
inline std::optional<std::string> python_output(const std::string& script,
                                                const std::vector<std::string>& args) {
  core::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c", script};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  if (!child) return std::nullopt;
  auto output = child->communicate("", 64 << 20);
  if (!output || output->status.code.value_or(-1) != 0) {
    if (output) ADD_FAILURE() << output->err;
    return std::nullopt;
  }
  return std::move(output->out);
}

// The rows of one query on the dataset file, as Python's sqlite3 module
// reads them (a JSON array of row arrays; null when Python failed).
inline dataset::Json python_rows(const fs::path& file, const std::string& sql) {
  const std::string script =
      "import json, sqlite3, sys\n"
      "con = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "rows = con.execute(sys.argv[2]).fetchall()\n"
      "print(json.dumps([[c.hex() if isinstance(c, bytes) else c for c in r] for r in rows],"
      " ensure_ascii=False))\n";
  auto out = python_output(script, {file.string(), sql});
  if (!out) return nullptr;
  auto parsed = core::parse_json(*out);
  return parsed ? *parsed : dataset::Json();
}

// The dataset's state document as Python reads it from the file.
inline dataset::Json python_state(const fs::path& file) {
  dataset::Json rows = python_rows(file, "SELECT data FROM state WHERE id=1");
  if (!rows.is_array() || rows.empty()) return nullptr;
  auto parsed = core::parse_json(rows[0][0].get<std::string>());
  return parsed ? *parsed : dataset::Json();
}

}  // namespace ostrel::desktop::datasets::testing
