#pragma once
// Two real vaults with a note that carries everything a cross-vault move
// moves (identity, a custom property, versions with a pin, a revision
// draft, managed attachments: real images and videos), and whole-tree
// snapshots to compare runs.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/moves/move_lifecycle.hpp"
#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/media_fixtures.hpp"
#include "contexts/knowledge-base/tests/structure_test_support.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::testing {

namespace cvm = cross_vault_move;
namespace fs = std::filesystem;

// Every file below `root` by relative path. The journal holds inode numbers
// and is compared by its phase instead; temporary files of the move's own
// records (".journal.json.{uuid}", left by a crash before their rename) are
// not part of the result.
inline std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    const std::string rel = it->path().lexically_relative(root).string();
    const std::string leaf = it->path().filename().string();
    if (rel.starts_with(".ostrel/cross-vault-moves/") && leaf.starts_with(".journal.json."))
      continue;
    if (leaf == "journal.json") {
      auto journal = cvm::parse_journal(read_file(it->path().string()));
      out[rel] = journal ? std::string(cvm::phase_text(journal->phase)) : "<invalid journal>";
      continue;
    }
    out[rel] = read_file(it->path().string());
  }
  return out;
}

// The tree without the move's operation directories and markers.
inline std::map<std::string, std::string> user_tree_of(const std::string& root) {
  auto out = tree_of(root);
  std::erase_if(out,
                [](const auto& e) { return e.first.starts_with(".ostrel/cross-vault-moves"); });
  return out;
}

inline properties::PropertyAction action(std::string_view json) {
  auto decoded = properties::decode_action(core::parse_json(json).value());
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
  return decoded ? *decoded : properties::PropertyAction{};
}

struct MoveFixture {
  std::string root_a, root_b;
  std::string stable_id;
  std::string note_path = "notes/trip.md";
  std::string note_text;
  std::vector<std::string> attachments;
  std::string operation_id = "6f1c2a9e-3b7d-4c55-9a1e-0d2f4b6c8e10";
  std::string recent_a = "recent-a", recent_b = "recent-b";

  cvm::MoveRequest request(std::optional<std::string> op = std::nullopt) const {
    return cvm::MoveRequest{
        op.value_or(operation_id), stable_id, recent_a, recent_b, "inbox", std::nullopt,
        content_hash(note_text)};
  }
  cvm::SemanticPlan plan() const {
    return cvm::SemanticPlan{note_text, {}, attachments, {recent_a, recent_b}, {}};
  }
};

// Builds the note in `root_a` (with `attachment_count` attachments) and an
// empty target vault `root_b` with an "inbox" folder.
inline MoveFixture make_fixture(const std::string& root_a, const std::string& root_b,
                                int attachment_count = 3) {
  MoveFixture f;
  f.root_a = root_a;
  f.root_b = root_b;
  fs::create_directories(root_a + "/notes");
  fs::create_directories(root_b + "/inbox");
  auto a = open_store(root_a);
  auto b = open_store(root_b);
  if (!a || !b) return f;
  EXPECT_TRUE(b->ensure_identity_persisted());
  const std::string first = "---\nmood: calm\n---\n# Trip\nfirst draft\n";
  auto created = a->create_with_initial_identity(f.note_path, first, true, std::nullopt,
                                                 std::nullopt, std::nullopt);
  EXPECT_TRUE(created) << (created ? "" : created.error().message());
  if (!created) return f;
  f.stable_id = created->object_ref.stable_id;
  auto field = action(
      R"({"action":"createField","field":{"id":"mood","key":"mood","label":"Mood","kind":"text","layer":"custom"}})");
  auto snap = a->read_properties(f.stable_id);
  EXPECT_TRUE(snap);
  EXPECT_TRUE(a->patch_properties(f.stable_id, snap->manifest_revision, snap->source_hash, field));
  snap = a->read_properties(f.stable_id);
  auto tags = action(R"({"action":"setValue","key":"tags","value":["travel","2026"]})");
  EXPECT_TRUE(a->patch_properties(f.stable_id, snap->manifest_revision, snap->source_hash, tags));
  std::string text = a->read(f.stable_id)->text;
  for (int i = 0; i < 3; ++i) {
    auto hash = content_hash(text);
    text += "line " + std::to_string(i) + "\n";
    auto written = a->write(f.stable_id, text, hash);
    EXPECT_TRUE(written);
    EXPECT_TRUE(a->record_version(f.stable_id, bytes_of(text), versions::VersionSource::Manual));
  }
  auto versions = a->versions(f.stable_id);
  EXPECT_TRUE(versions && versions->size() >= 3u);
  if (versions && !versions->empty()) {
    EXPECT_TRUE(a->pin_version(f.stable_id, versions->front().version_id, true));
  }
  versions::RevisionDraft draft;
  draft.baseline = text;
  draft.draft = text;
  draft.base_hash = content_hash(text);
  EXPECT_TRUE(a->write_revision_draft(f.stable_id, draft, std::nullopt));
  const std::string folder = attachment_dir(f.note_path, f.stable_id);
  fs::create_directories(root_a + "/" + folder);
  // Every third attachment is a video, the others images: a move reads each
  // through its own reader.
  for (int i = 0; i < attachment_count; ++i) {
    const bool video = i % 3 == 2;
    const std::string rel =
        folder + (video ? "/clip-" : "/image-") + std::to_string(i) + (video ? ".mp4" : ".png");
    write_file(root_a + "/" + rel,
               video ? padded_mp4(real_mp4().size() + 8 + i, 'v') : real_png(i));
    f.attachments.push_back(rel);
  }
  f.note_text = a->read(f.stable_id)->text;
  // Identity changes may wait in the registry's log; a move folds them into
  // the live file first, so the trees compared around a move start folded.
  EXPECT_TRUE(a->ensure_identity_persisted());
  EXPECT_TRUE(b->ensure_identity_persisted());
  return f;
}

// The source store, the target store, no reference vaults.
struct OpenPair {
  std::unique_ptr<DocumentStore> a, b;
  cvm::Participants forward() { return {*a, *b, {}}; }
  cvm::Participants backward() { return {*b, *a, {}}; }
};

inline OpenPair open_pair(const MoveFixture& f) {
  return OpenPair{open_store(f.root_a), open_store(f.root_b)};
}

inline void acknowledge_all(const cvm::Participants& p, const std::string& op) {
  for (auto consumer : {"reader", "sources", "workspace"}) {
    auto acked = cvm::acknowledge_with(p, op, consumer, "updated");
    ASSERT_TRUE(acked) << acked.error().message();
  }
}

// Copies a whole directory tree (file modes kept).
inline void copy_tree(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace ostrel::kb::testing
