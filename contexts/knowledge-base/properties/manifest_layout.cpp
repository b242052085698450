/*
 * Encodes a manifest while noting the byte positions of its revision and entries, and uses those
 * positions to splice in a single changed entry later. The first encoding supplies a text with its
 * layout; each later step takes such a pair and returns a new one, so steps can be chained. Text
 * and layout must stay together, since the offsets are used without being checked against the
 * text.
 */
#include "contexts/knowledge-base/properties/manifest_layout.hpp"

#include <algorithm>
#include <cstdint>

namespace ostrel::kb::properties {
namespace {

std::string not_utf8() { return "a text is not UTF-8"; }

// Moves a position by a signed amount.
std::size_t shifted(std::size_t at, std::ptrdiff_t by) {
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + by);
}

}  // namespace

core::Result<LaidOutText> encode_laid_out(const PropertyManifest& m) {
  LaidOutText out;
  out.text = OSTREL_TRY(encode_manifest_head(m));
  // The head opens with the schema version and then the revision.
  const std::string before_revision =
      "{\"schemaVersion\":" + std::to_string(m.schema_version) + ",\"manifestRevision\":";
  auto& layout = out.layout;
  // With schema version 1 the prefix is 38 bytes long, so a revision of 12 lies at 38 up to 40.
  // The prefix must match the head writer's byte for byte.
  layout.revision_begin = before_revision.size();
  layout.revision_end = layout.revision_begin + std::to_string(m.manifest_revision).size();
  layout.documents_begin = out.text.size();
  layout.entries.reserve(m.documents.size());
  out.text.reserve(out.text.size() + m.documents.size() * 300 + kManifestTail.size());
  bool first = true;
  for (const auto& [id, doc] : m.documents) {
    if (!first) out.text += ',';
    first = false;
    // Taken after the comma, so an entry's span never includes a separator.
    const std::size_t begin = out.text.size();
    if (!append_document_entry(out.text, id, doc)) return core::fail(not_utf8());
    layout.entries.push_back({id, begin, out.text.size()});
  }
  out.text += kManifestTail;
  return out;
}

core::Result<LaidOutText> encode_after_entry(std::string_view before, ManifestLayout layout,
                                             const PropertyManifest& manifest,
                                             std::string_view stable_id) {
  const auto doc = manifest.documents.find(std::string(stable_id));
  if (doc == manifest.documents.end()) return core::fail(std::string("no such entry"));
  std::string entry;
  if (!append_document_entry(entry, stable_id, doc->second)) return core::fail(not_utf8());
  const std::string revision = std::to_string(manifest.manifest_revision);

  auto& entries = layout.entries;
  // Needs the entries in byte order of their ids; the position found is also where a new entry
  // must go to keep that order.
  const auto at = std::lower_bound(entries.begin(), entries.end(), stable_id,
                                   [](const auto& e, std::string_view id) { return e.id < id; });
  const bool found = at != entries.end() && at->id == stable_id;
  // The part of `before` the entry replaces (empty for a new one) and what
  // takes its place, commas included.
  std::size_t cut_begin = 0;
  std::size_t cut_end = 0;
  std::size_t entry_offset = 0;  // of the entry within the piece
  std::string piece;
  if (found) {
    cut_begin = at->begin;
    cut_end = at->end;
    piece = std::move(entry);
  } else if (entries.empty()) {
    // The only entry needs no comma and goes straight after the opening brace.
    cut_begin = cut_end = layout.documents_begin;
    piece = std::move(entry);
  } else if (at != entries.end()) {
    // Goes in front of its successor, so the comma follows it.
    cut_begin = cut_end = at->begin;
    piece = std::move(entry) + ",";
  } else {
    // Goes after the last entry, so the comma comes first and the entry starts one byte into the
    // piece.
    cut_begin = cut_end = entries.back().end;
    piece = "," + std::move(entry);
    entry_offset = 1;
  }
  // Leaves out the comma added for a new entry beside others. It must be worked out before the
  // insertion below, which makes the list non-empty.
  const std::size_t entry_size = piece.size() - (found || entries.empty() ? 0 : 1);

  LaidOutText out;
  auto& text = out.text;
  text.reserve(before.size() + revision.size() + piece.size());
  text.append(before.substr(0, layout.revision_begin));
  text.append(revision);
  // The offsets here still refer to the old text, so the layout may be moved only after the
  // copying is done.
  text.append(before.substr(layout.revision_end, cut_begin - layout.revision_end));
  text.append(piece);
  text.append(before.substr(cut_end));

  // Going from revision 9 to 10 gives 1, and everything behind the digits moves by that much.
  const auto by_revision = static_cast<std::ptrdiff_t>(revision.size()) -
                           static_cast<std::ptrdiff_t>(layout.revision_end - layout.revision_begin);
  const auto by_piece =
      static_cast<std::ptrdiff_t>(piece.size()) - static_cast<std::ptrdiff_t>(cut_end - cut_begin);
  layout.revision_end = layout.revision_begin + revision.size();
  layout.documents_begin = shifted(layout.documents_begin, by_revision);
  // For an entry appended at old offset 100 while the revision goes from 9 to 10, this is 100 + 1
  // + 1 = 102.
  const std::size_t entry_begin = shifted(cut_begin, by_revision) + entry_offset;
  auto next = at;
  if (found) {
    at->begin = entry_begin;
    at->end = entry_begin + entry_size;
    ++next;
  } else {
    // The insertion may invalidate the old iterator, so only the returned one is used from here
    // on.
    next = entries.insert(at, {std::string(stable_id), entry_begin, entry_begin + entry_size});
    ++next;
  }
  for (auto e = entries.begin(); e != entries.end(); ++e) {
    // Entries ahead of the changed one move by the revision's growth alone, later ones by the
    // piece's growth as well. The changed entry already has its final offsets and is skipped.
    const std::ptrdiff_t by = e >= next ? by_revision + by_piece : by_revision;
    if (e == next - 1) continue;
    e->begin = shifted(e->begin, by);
    e->end = shifted(e->end, by);
  }
  out.layout = std::move(layout);
  return out;
}

}  // namespace ostrel::kb::properties
