/*
 * Maps each ZipError value to a fixed text in one switch; the returned views point at string
 * literals, so they stay valid for the life of the program.
 */
#include "contexts/archive/zip_error.hpp"

namespace ostrel::archive {

std::string_view code_text(ZipError error) {
  switch (error) {
    case ZipError::source_limit: return "zip_source_limit";
    case ZipError::invalid: return "zip_invalid";
    case ZipError::unsupported: return "zip_unsupported";
    case ZipError::expansion_limit: return "zip_expansion_limit";
    case ZipError::name_conflict: return "zip_name_conflict";
    case ZipError::symlink: return "zip_symlink";
    case ZipError::path_invalid: return "zip_path_invalid";
    case ZipError::entry_missing: return "zip_entry_missing";
    case ZipError::cancelled: return "zip_cancelled";
    case ZipError::write_failed: return "zip_write_failed";
    case ZipError::target_exists: return "zip_target_exists";
    case ZipError::cleanup_failed: return "zip_cleanup_failed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "zip_invalid";
}

}  // namespace ostrel::archive
