#pragma once
// What the vault owner offers the reader's annotations: the annotation key
// of a vault document, given only while the document is still the version
// the reader annotated. (Where a file opened by path lies in a vault, and its
// rename through the store, are the reader's own: reader/reader_vault_files.)
// Failures are plain codes; store errors stay inside.
#include <string>
#include <string_view>

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::knowledge {

// "source_unavailable" when the vault or its root cannot be resolved;
// "annotation_scope_denied" when its store or the document's version
// cannot be read; "annotation_source_changed" when the version is not
// `expected_revision` (a "sha256:" content hash, or the revision token
// "{modified_ms}:{byte_size}").
core::Result<std::string> annotation_identity(OpenVaults& vaults, std::string_view recent_id,
                                              std::string_view stable_id,
                                              std::string_view expected_revision);

}  // namespace ostrel::desktop::knowledge
