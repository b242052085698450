/*
 * Carries one capture request from validation to a recorded outcome. The checks come first, then
 * record_intent fixes the note's path and id, publish_capture_artifact places the images and after
 * them the rewritten Markdown, and record_outcome registers the note and writes the closing
 * record. Intent and outcome share one journal key and differ by stage, so a repeated call can
 * tell how far the last one came. That order must hold: a stored outcome is taken as proof that
 * every earlier step succeeded.
 */
#include "contexts/knowledge-base/capture/capture_publication.hpp"

#include <set>
#include <span>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/capture/capture_artifact.hpp"
#include "contexts/knowledge-base/capture/capture_journal.hpp"
#include "contexts/knowledge-base/capture/capture_steps.hpp"
#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::capture {
namespace {

using core::Json;

// An image that passed all checks of validate_assets. The extension comes from kImageTypes, not
// from the request, and views a string literal, so it stays valid after the table loop ends.
struct Asset {
  std::string id;
  std::vector<std::uint8_t> bytes;
  std::string_view extension;
};

struct ImageType {
  std::string_view mime;
  std::string_view extension;
  bool (*matches)(std::span<const std::uint8_t>);
};

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view sig) {
  // Input shorter than the signature is a plain mismatch; without this test the loop would read
  // past the end.
  if (bytes.size() < offset + sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    // The cast matters where char is signed: '\x89' would be negative there and never equal the
    // byte 0x89.
    if (bytes[offset + i] != static_cast<std::uint8_t>(sig[i])) return false;
  }
  return true;
}

// An image is accepted when its declared mime is listed here and its bytes carry that row's
// signature; either one alone is not enough.
constexpr ImageType kImageTypes[] = {
    {"image/png", "png",
     [](std::span<const std::uint8_t> b) { return starts_with(b, 0, "\x89PNG\r\n\x1a\n"); }},
    {"image/jpeg", "jpg",
     [](std::span<const std::uint8_t> b) { return starts_with(b, 0, "\xff\xd8\xff"); }},
    {"image/gif", "gif", [](std::span<const std::uint8_t> b) { return starts_with(b, 0, "GIF8"); }},
    {"image/webp", "webp",
     [](std::span<const std::uint8_t> b) {
       // Bytes 4 to 7 hold the RIFF size, which differs between files, so the two marks around it
       // are compared separately.
       return b.size() >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP");
     }},
};

// Null stands for a missing key and for a value that is no object, so callers can probe untrusted
// JSON without testing its shape first. The pointer refers into `object` and lives no longer than
// it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member of another type, such as a number or null, reads the same as a missing one.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Moves a store result into a capture result, turning a store error into its text on the way. A
// void result has no value to move, hence the separate branch.
template <class T>
core::Result<T> texted(StoreResult<T>&& result) {
  if (!result) return std::unexpected<std::string>(error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Counts only the bytes that begin a character: "é" is C3 A9 in UTF-8, A9 is a continuation
    // byte, so it adds one.
    if (!core::is_utf8_continuation(c)) ++count;
  }
  return count;
}

// "Inbox/Feed/{leaf}.md".
bool is_capture_path(std::string_view rel) {
  constexpr std::string_view kPrefix = "Inbox/Feed/";
  if (!rel.starts_with(kPrefix) || !rel.ends_with(".md")) return false;
  return rel.substr(kPrefix.size()).find('/') == std::string_view::npos;
}

// Drops repeated endings too: "a.md.md" becomes "a", so its numbered form is "a 2.md".
std::string strip_md(std::string_view rel) {
  while (rel.ends_with(".md")) rel.remove_suffix(3);
  return std::string(rel);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty; callers pass an asset id wrapped in delimiters.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Borrows the text without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Accepts the list as a whole or refuses it at the first bad item, keeping the request's order.
core::Result<std::vector<Asset>> validate_assets(const Json& assets) {
  std::vector<Asset> out;
  std::set<std::string, std::less<>> seen;
  std::size_t total = 0;
  for (const Json& item : assets) {
    const std::string* id = string_member(item, "assetId");
    if (!id) return refuse(kAssetInvalid);
    // The id becomes part of a file name and of the search patterns in the Markdown, so slashes,
    // quotes and brackets must be ruled out here.
    OSTREL_TRY(opaque(*id));
    if (!seen.insert(*id).second) return refuse(kAssetDuplicate);
    const std::string* base64 = string_member(item, "bytesBase64");
    // A UTF-8 character takes at most four bytes, so text over four times the limit in bytes is
    // too long without counting. Only shorter text is counted, and decoding waits until both tests
    // pass.
    if (!base64 || base64->size() > 4 * kAssetBase64MaxChars ||
        char_count(*base64) > kAssetBase64MaxChars)
      return refuse(kAssetLimit);
    auto decoded = core::base64_decode(*base64);
    if (!decoded) return refuse(kAssetInvalid);
    // The sum covers the images so far. Six of the largest size, 6 × 5,242,880, reach 31,457,280
    // exactly and still pass; one more byte is refused.
    total += decoded->size();
    if (decoded->size() > kAssetMaxBytes || total > kAssetsTotalMaxBytes)
      return refuse(kAssetDigestInvalid);
    const std::string* expected = string_member(item, "digest");
    // The digest is taken over the decoded bytes, not over the base64 text.
    if (!expected || digest(*decoded) != *expected) return refuse(kAssetDigestInvalid);
    const std::string* mime = string_member(item, "mime");
    const ImageType* type = nullptr;
    for (const auto& candidate : kImageTypes) {
      if (mime && *mime == candidate.mime) type = &candidate;
    }
    // A missing or unlisted mime leaves `type` null and is refused together with a signature that
    // doesn't fit.
    if (!type || !type->matches(*decoded)) return refuse(kAssetTypeInvalid);
    out.push_back(Asset{*id, std::move(*decoded), type->extension});
  }
  return out;
}

// The first effect: the note's path and identity, chosen once and kept.
CaptureResult record_intent(DocumentStore& store, std::string_view identity, std::string_view key,
                            const std::string& rel_path, const std::string& payload_digest,
                            const Json& target) {
  const VaultScope& scope = store.scope();
  std::string note_path = rel_path;
  // If the parent folder can't be reached, no name is tested and the requested path is kept.
  if (auto parent = scope.descend_to_parent(rel_path, false)) {
    // A taken name gets the next free number, as a new note does; past
    // the bound the publication's own identity makes it unique.
    const std::string stem = strip_md(rel_path);
    // The leaf is what gets looked up in the open folder, note_path is what gets recorded; both
    // must take the same number in each round.
    const std::string leaf_stem = strip_md(parent->leaf);
    // With "News.md" taken, "News 2.md" is tried, then "News 3.md". If "News 999.md" is taken as
    // well, n is 1000 and the name becomes "News-{identity}.md".
    for (std::uint32_t n = 2; inode_at(parent->dir, parent->leaf, note_path); ++n) {
      if (n > kNumberedNamesMax) {
        note_path = stem + "-" + std::string(identity) + ".md";
        break;
      }
      parent->leaf = leaf_stem + " " + std::to_string(n) + ".md";
      note_path = stem + " " + std::to_string(n) + ".md";
    }
  }
  auto note_id = core::new_uuid_v4();
  if (!note_id) return std::unexpected(std::move(note_id).error());
  // The caller gets the same record that is journalled, so a first run and a resumed one read path
  // and id from the same fields.
  Json record = Json::object();
  record["payloadDigest"] = payload_digest;
  record["receiptId"] = std::string(identity);
  record["relPath"] = note_path;
  record["stableId"] = *note_id;
  record["target"] = target;
  const auto path = OSTREL_TRY(effect_path(identity, key, kStageIntent));
  OSTREL_TRY(record_effect(scope, path, record));
  capture_step(CaptureStep::IntentRecorded);
  return record;
}

// Holds only views and references to locals of capture_publication, so it must not outlive that
// call.
struct Publication {
  std::string_view identity;
  std::string_view key;
  const std::string& payload_digest;
  const Json& target;
  const std::string& note_path;
  const std::string& note_id;
  const std::string& attachments;
};

// The last effect: the note's identity, then the outcome.
CaptureResult record_outcome(DocumentStore& store, const Publication& p, const Json& assets,
                             const Json& note, const std::string& note_hash) {
  // The edit can only answer a store status, so this flag carries an identity conflict out of it.
  // Returning early leaves the registry untouched, and the refusal follows after the edit.
  bool replaced = false;
  const auto note_inode = InodeId::from_json(note.at("inode"));
  auto edited = store.edit_identity([&](identity::IdentityRegistry& registry) -> StoreStatus {
    // The path may have no identity, which is the usual case, already have this one, when an
    // earlier run stopped before its outcome was recorded, or have a foreign one.
    if (const auto existing = registry.id_at(p.note_path)) {
      if (*existing != p.note_id) {
        // A listing that ran after an interrupted publication gave the note
        // an identity of its own. The file is still the one this
        // publication renamed there (same inode), so it takes the identity
        // the capture promised; anything else there is not ours.
        const auto parent = store.scope().descend_to_parent(p.note_path, false);
        // An unreachable parent becomes a failed lookup, so the test below treats it like a
        // missing file.
        const auto found = parent ? inode_at(parent->dir, parent->leaf, p.note_path)
                                  : StoreResult<InodeId>(std::unexpected(parent.error()));
        if (!found || !note_inode || *found != *note_inode) {
          replaced = true;
          return {};
        }
        // The foreign identity must go first, since the assignment below happens only when the
        // path has none.
        registry.release(p.note_path);
      }
    }
    if (!registry.id_at(p.note_path)) {
      OSTREL_TRY(registry.assign_initial(p.note_path, std::nullopt, p.note_id));
    }
    registry.update_fingerprint(p.note_path, note_hash);
    if (!assets.empty()) registry.mark_attachment_dir(p.attachments);
    return {};
  });
  if (!edited) return std::unexpected(error(edited.error()));
  if (replaced) return refuse(kIdentityReplaced);
  capture_step(CaptureStep::RegistryWritten);
  // Reached only once the registry edit has succeeded. If recording fails now, the next run finds
  // its own id at the path and just refreshes the fingerprint.
  Json record = Json::object();
  record["assets"] = assets;
  record["completedAt"] = std::to_string(core::unix_millis_unsigned());
  record["hash"] = note.at("digest");
  record["objectRef"] = Json{{"objectType", "vault-document"}, {"stableId", p.note_id}};
  record["outcome"] = "complete";
  record["payloadDigest"] = p.payload_digest;
  record["receiptId"] = std::string(p.identity);
  record["relPath"] = p.note_path;
  record["target"] = p.target;
  const auto path = OSTREL_TRY(effect_path(p.identity, p.key, kStageOutcome));
  OSTREL_TRY(record_effect(store.scope(), path, record));
  capture_step(CaptureStep::OutcomeRecorded);
  return record;
}

// Builds the answer for a publication that stopped midway. If the second of three images fails,
// `assets` lists the first one and the outcome is "partial"; if the note itself fails, all images
// are listed and it is "unknown".
Json unfinished(std::string_view outcome, const Json& assets, std::string diagnosis,
                const std::string& payload_digest, std::string_view identity,
                const std::string& note_path) {
  Json out = Json::object();
  out["assets"] = assets;
  out["diagnosis"] = std::move(diagnosis);
  out["outcome"] = std::string(outcome);
  out["payloadDigest"] = payload_digest;
  out["receiptId"] = std::string(identity);
  out["relPath"] = note_path;
  return out;
}

// What a recorded outcome leaves to clean: staged files never committed and
// journal temporaries of writers that died.
void settle_finished(DocumentStore& store, std::string_view identity) {
  // Sweeping is best effort: its result is dropped because the outcome is already recorded.
  remove_publication_staging(store.scope(), identity);
  (void)sweep_effect_temporaries(store.scope(), identity);
}

}  // namespace

core::Status<> opaque(std::string_view text) {
  // Bytes and characters are the same here, as anything outside ASCII is refused below.
  if (text.empty() || text.size() > kAssetIdMaxChars) return refuse(kIdInvalid);
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return refuse(kIdInvalid);
  }
  return {};
}

// Nothing is published until all checks, including those of the images, have passed. A request
// with a stored outcome returns before the images are decoded.
CaptureResult capture_publication(DocumentStore& store, const Json& request,
                                  const CapturePermit& permit) {
  OSTREL_TRY(permit.current());

  const std::string* id_text = string_member(request, "publicationId");
  // The older call form isn't told apart further: "receiptId" counts only when "publicationId" is
  // no string, and either must be a version 4 UUID.
  if (!id_text) id_text = string_member(request, "receiptId");
  if (!id_text) return refuse(kIdInvalid);
  const std::string& identity = *id_text;
  const auto parsed = core::parse_uuid(identity);
  if (!parsed || !parsed->is_v4()) return refuse(kIdInvalid);

  const Json* target = member(request, "target");
  const std::string* instance = target ? string_member(*target, "vaultInstanceId") : nullptr;
  if (!instance || *instance != store.vault_instance_id()) return refuse(kTargetChanged);

  const std::string* payload_digest = string_member(request, "payloadDigest");
  if (!payload_digest) return refuse(kPayloadInvalid);
  // Over the canonical writer's text, as the feed took it when it prepared
  // the capture.
  Json covered = request;
  // A digest can't cover itself, so it is taken out of the copy; all other members, the images
  // included, remain covered.
  covered.erase("payloadDigest");
  const auto canonical = core::canonical_json(covered);
  if (!canonical || digest(*canonical) != *payload_digest) return refuse(kPayloadDigestInvalid);

  const std::string* rel_path = string_member(request, "relPath");
  if (!rel_path || !is_capture_path(*rel_path)) return refuse(kPathInvalid);
  OSTREL_TRY(texted(assert_admissible_rel(*rel_path)));
  OSTREL_TRY(texted(assert_public_target({std::string_view(*rel_path)})));

  const std::string* markdown = string_member(request, "markdown");
  // The limit applies to the Markdown as sent; inserting attachment paths can make the written
  // note longer.
  if (!markdown || markdown->size() > kMarkdownMaxBytes) return refuse(kContentLimit);

  const Json* assets = member(request, "assets");
  if (!assets || !assets->is_array() || assets->size() > kAssetsMax) return refuse(kAssetsInvalid);

  const VaultScope& scope = store.scope();
  const auto key = OSTREL_TRY(capture_key(identity, kPublicationStep));
  if (auto outcome = OSTREL_TRY(read_capture_effect(scope, identity, key, kStageOutcome))) {
    const std::string* stored = string_member(*outcome, "payloadDigest");
    // The same identity with another payload must not be answered with this record, so it is a
    // conflict.
    if (!stored || *stored != *payload_digest) return refuse(kKeyConflict);
    settle_finished(store, identity);
    (*outcome)["idempotentHit"] = true;
    // The flag is set on the returned copy only; the stored record keeps its form.
    return std::move(*outcome);
  }

  // Checked before the intent, so a bad image leaves no intent behind.
  const auto validated = OSTREL_TRY(validate_assets(*assets));

  Json intent;
  // A stored intent outranks relPath. If the first run chose "News 2.md", a resumed run keeps it
  // instead of moving on to "News 3.md" because its own file is there.
  if (auto stored = OSTREL_TRY(read_capture_effect(scope, identity, key, kStageIntent))) {
    const std::string* digest_text = string_member(*stored, "payloadDigest");
    if (!digest_text || *digest_text != *payload_digest) return refuse(kKeyConflict);
    intent = std::move(*stored);
  } else {
    intent = OSTREL_TRY(permit.effect(
        [&] { return record_intent(store, identity, key, *rel_path, *payload_digest, *target); }));
  }
  const std::string* note_path_text = string_member(intent, "relPath");
  const std::string* note_id_text = string_member(intent, "stableId");
  if (!note_path_text || !note_id_text) return refuse(kCheckpointInvalid);
  const std::string note_path = *note_path_text;
  const std::string note_id = *note_id_text;

  // Path and id are both fixed by the intent, so a resumed run arrives at the same folder.
  const std::string attachments = attachment_dir(note_path, note_id);
  std::string working = *markdown;
  Json results = Json::array();
  for (const Asset& asset : validated) {
    const std::string asset_path =
        attachments + "/" + asset.id + "." + std::string(asset.extension);
    // The closing quote belongs to the pattern, so "img-1" doesn't match inside "img-10".
    working =
        replace_all(std::move(working), "src=\"" + asset.id + "\"", "src=\"" + asset_path + "\"");
    // A note written as Markdown names its images as link targets.
    working = replace_all(std::move(working), "](" + asset.id + ")",
                          "](" + core::percent_encode_path(asset_path) + ")");
    auto published = publish_capture_artifact(store, identity, "asset:" + asset.id, asset_path,
                                              asset.bytes, permit);
    if (!published) {
      return unfinished("partial", results, std::move(published).error(), *payload_digest, identity,
                        note_path);
    }
    (*published)["assetId"] = asset.id;
    results.push_back(std::move(*published));
  }

  // The note comes after the images because it links to them and its final text is known only now.
  auto note = publish_capture_artifact(store, identity, kMarkdownStep, note_path, bytes_of(working),
                                       permit);
  if (!note) {
    return unfinished("unknown", results, std::move(note).error(), *payload_digest, identity,
                      note_path);
  }

  const Publication publication{identity,  key,     *payload_digest, *target,
                                note_path, note_id, attachments};
  // Hashes the rewritten text, the same bytes that were just published, not the request's
  // Markdown.
  const std::string note_hash = content_hash(working);
  auto outcome =
      permit.effect([&] { return record_outcome(store, publication, results, *note, note_hash); });
  // Without a recorded outcome nothing is cleaned up or announced.
  if (!outcome) return outcome;
  settle_finished(store, identity);
  // Search and the editors hear of the note as of a save; it reads nothing back.
  for (const Json& published : results)
    if (const std::string* rel = string_member(published, "relPath")) store.tell_placed(*rel);
  store.tell_placed(WrittenDocument{note_id, note_path, working});
  return outcome;
}

// An effect must answer JSON, so success is a null value that is then discarded.
core::Status<> ensure_capture_identity(DocumentStore& store, const CapturePermit& permit) {
  OSTREL_TRY(permit.effect([&]() -> CaptureResult {
    auto persisted = store.ensure_identity_persisted();
    if (!persisted) return std::unexpected(error(persisted.error()));
    return Json(nullptr);
  }));
  return {};
}

// Reads the stage that record_outcome writes, so a publication that got no further than its intent
// answers none.
core::Result<std::optional<Json>> capture_publication_status(DocumentStore& store,
                                                             std::string_view identity) {
  const auto key = OSTREL_TRY(capture_key(identity, kPublicationStep));
  return read_capture_effect(store.scope(), identity, key, kStageOutcome);
}

}  // namespace ostrel::kb::capture
