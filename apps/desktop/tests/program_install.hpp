#pragma once
// The install tree a program test starts the desktop program from, with the
// build's runtime folder (agent host, extension runtime) under lib/ostrel.
#include <filesystem>

#include "apps/desktop/tests/runtime_copy.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"

#ifdef OSTREL_DESKTOP_EXE
namespace ostrel::desktop::testing {

inline void make_program_install(const std::filesystem::path& root) {
  make_install_tree(root);
  copy_runtime_folder(root / "lib" / "ostrel");
}

}  // namespace ostrel::desktop::testing
#endif
