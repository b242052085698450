#pragma once
// First-run starter content: the layout of a starter vault and the
// built-in help centre that the desktop passes to the vault registry.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kb::registry::starter {

struct StarterFile {
  std::string path;  // vault-relative, "/"-separated
  std::string bytes;
};

struct StarterSpec {
  std::string key;
  std::string directory;
  std::string landing_document;
  std::vector<StarterFile> files;
};

inline constexpr std::string_view kHelpCenterKey = "ostrel-help-v1";
inline constexpr std::string_view kHelpCenterDirectory = "Ostrel 帮助中心";
inline constexpr std::string_view kHelpCenterLanding = "由此开始/从这里开始.md";
inline constexpr std::string_view kStarterMarker = ".starter-source";

// The documents built into the library, in path byte order.
struct EmbeddedDocument {
  std::string_view path;
  std::string_view bytes;
};
const std::vector<EmbeddedDocument>& help_center_documents();
// "sha256:…" over every document's path, size and bytes, as generated with
// the documents.
std::string_view help_center_content_digest();

// The starter set of a new installation.
StarterSpec help_center_spec();

}  // namespace ostrel::kb::registry::starter
