/*
 * Serialises a source snapshot to JSON and decides whether two snapshots show one source.
 */
#include "apps/desktop/ports/tabra_source_snapshot.hpp"

namespace ostrel::desktop {

core::Json TabraSourceSnapshot::to_json() const {
  core::Json out = core::Json::object();
  out["documentId"] = document_id;
  out["format"] = format;
  // Draft and token go out as a pair; either one alone is dropped.
  if (markdown_draft && markdown_draft_token) {
    out["markdownDraft"] = *markdown_draft;
    out["markdownDraftToken"] = *markdown_draft_token;
  }
  out["revisionHint"] = revision_hint;
  out["contentDigest"] = content_digest;
  out["byteSize"] = byte_size;
  out["modifiedMs"] = modified_ms;
  out["bytes"] = bytes;
  return out;
}

// Draft, size and modified time are not compared, so a difference only there still matches.
bool same_tabra_source(const TabraSourceSnapshot& a, const TabraSourceSnapshot& b) {
  return a.document_id == b.document_id && a.revision_hint == b.revision_hint &&
         a.content_digest == b.content_digest;
}

}  // namespace ostrel::desktop
