# Shared by the tooling scripts; sourced, not run.

# Every tracked C++ source and header, NUL-separated, relative to the root.
ostrel_cxx_sources() {
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc'
}

# The LLVM tool NAME at the version scripts/setup installs, else plain NAME.
ostrel_tool() {
  local name=$1
  if command -v "$name-14" >/dev/null 2>&1; then
    echo "$name-14"
  elif command -v "$name" >/dev/null 2>&1; then
    echo "$name"
  else
    echo "$name not found; run scripts/setup" >&2
    return 1
  fi
}
