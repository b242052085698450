#pragma once
// Where the pieces of a manifest's encoded text lie: the digits of its
// revision and each document's entry "id":{…}. A change of one entry and the
// revision is then encoded by re-encoding that entry alone and copying the
// rest of the text around it, which gives the same bytes as encoding the
// whole manifest again (the entries are written by the same writer, in the
// map's order, joined by commas).
//
// A layout describes one text only: the encoding of a manifest, never bytes
// read from a file that another writer may have formatted otherwise.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/properties/property_model.hpp"

namespace ostrel::kb::properties {

struct ManifestLayout {
  struct Entry {
    std::string id;
    std::size_t begin = 0;  // the entry's opening quote
    std::size_t end = 0;    // just past its closing brace
  };
  std::size_t revision_begin = 0;
  std::size_t revision_end = 0;
  std::size_t documents_begin = 0;  // just past the documents' opening brace
  std::vector<Entry> entries;       // in the map's (byte) order
};

struct LaidOutText {
  std::string text;
  ManifestLayout layout;
};

// The whole manifest encoded as `encode_manifest` does, with its layout;
// fails only on a text that is not UTF-8.
core::Result<LaidOutText> encode_laid_out(const PropertyManifest& manifest);

// The encoding of `manifest` given `before` with its `layout`, the
// encoding of the same manifest before its revision and the entry of
// `stable_id` (changed or added, and there now) alone were changed. The
// layout is taken over and moved along.
core::Result<LaidOutText> encode_after_entry(std::string_view before, ManifestLayout layout,
                                             const PropertyManifest& manifest,
                                             std::string_view stable_id);

}  // namespace ostrel::kb::properties
