/*
 * Publishes a checked candidate as a new file and settles the ledger row that tracks it.
 * knowledge_save_derived_docx holds a per-operation guard while it checks the request, settles
 * what an earlier attempt left, reserves a name, stages any Markdown draft, writes under a permit
 * and reconciles. Staging comes before the write so that finish_markdown_output can later work
 * from the ledger and the file on disk. A failed write aborts the row when its code shows that no
 * output appeared; otherwise the row stays pending for a later settlement.
 */
#include "apps/desktop/tasks/derived_docx_save.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/locked_temporary.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace fs = std::filesystem;

// A session id is exactly 32 hexadecimal digits: 31 digits fail on length, and 32 characters with
// one "g" among them fail in the loop.
bool hex_session(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (core::hex_value(c) < 0) return false;
  return true;
}

// Failures of the write that guarantee nothing was published.
bool unpublished(std::string_view error) {
  // Codes are compared whole, and one that is not listed keeps the row pending. Adding a code that
  // can also follow publication would let the save abort a row whose file exists on disk.
  static constexpr std::array<std::string_view, 8> codes{
      "reader_file_changed",          "derived_write_failed",         "derived_target_exists",
      "reader_session_missing",       "reader_generation_retired",    "reader_session_unavailable",
      "tabra_capability_unavailable", "reader_activation_unavailable"};
  for (auto c : codes)
    if (c == error) return true;
  return false;
}

// Removes the temporary files that earlier, killed saves left beside the
// operation's target: files of the writer's name form that no live writer
// holds (platform/core/locked_temporary.hpp), whatever they hold: empty
// when the kill came right after the create, torn when it came during the
// write, whole when it came after the link. Best effort: what cannot be
// checked or removed stays.
void remove_derived_leftovers(const reader::DerivedRow& row) {
  const fs::path dir = fs::path(row.target_locator).parent_path();
  // A target with no directory part, such as "a.docx", has an empty parent path, and the sweep is
  // then skipped.
  if (dir.empty()) return;
  core::UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return;
  (void)core::sweep_abandoned_temporaries(opened.get(), kDerivedTemporaryPrefix,
                                          kDerivedTemporarySuffix);
}

core::Result<reader::RevisionDraft> draft_of(const core::Json& draft) {
  auto text = core::dump_compact(draft);
  if (!text) return code("revision_draft_invalid");
  return reader::RevisionDraft::from_json_text(*text);
}

}  // namespace

// The reader's draft is ordered JSON while the vault decoder takes core::Json, so the value is
// dumped and parsed again. Parse and decode failures end in the same code.
core::Result<kb::versions::RevisionDraft> vault_revision_draft(const reader::RevisionDraft& draft) {
  auto sorted = core::parse_json(draft.value.dump());
  if (!sorted) return code("revision_draft_invalid");
  auto decoded = kb::versions::decode(*sorted);
  if (!decoded) return code("revision_draft_invalid");
  return std::move(*decoded);
}

core::Status<> finish_markdown_output(ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger,
                                      const std::string& operation_id) {
  const auto staged = OSTREL_TRY(ledger.pending_markdown_output(operation_id));
  // Nothing staged counts as success, which lets the save call this for outputs that have no
  // Markdown draft.
  if (!staged) return {};
  const auto row = OSTREL_TRY(ledger.derived_row(operation_id));
  if (!row) return code("derived_result_unknown");
  const fs::path target = staged->target_locator;
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link in place of the output fails the
  // regular-file test as a conflict instead of being followed. The size is tested before the whole
  // file is read into memory.
  if (::lstat(target.c_str(), &st) != 0) return code("derived_result_unknown");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kTabraSourceLimit)
    return code("derived_result_conflict");
  std::ifstream in(target, std::ios::binary);
  if (!in) return code("derived_result_unknown");
  const std::string body{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return code("derived_result_unknown");
  // The staged body digest is the digest of the draft's JSON text; the file
  // is compared with the digest of the bytes that were staged for it.
  const auto& draft = staged->draft.value;
  const auto text_at = [&](const char* key) -> const std::string* {
    const auto found = draft.find(key);
    return found != draft.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                      : nullptr;
  };
  const std::string* baseline = text_at("baseline");
  const std::string* base_hash = text_at("baseHash");
  const std::string digest = core::content_hash(body);
  // If the file holds "abc", the hash of "abc" must equal both the row's output_digest and the
  // draft's baseHash, and the baseline must be the text "abc". A key that is missing or not a
  // string makes text_at give null, which is a mismatch too.
  if (digest != row->output_digest || !base_hash || *base_hash != digest || !baseline ||
      *baseline != body)
    return code("derived_digest_mismatch");
  const auto record = OSTREL_TRY(ledger.resolve_file(target));
  // The vault path installs the draft, ties the reader's file id to the document id it got back,
  // and completes last. A stop before the last step leaves the output staged, so a later call goes
  // through these steps again.
  if (staged->vault_recent_id) {
    const auto vaults = OSTREL_TRY(bridge.vault_owner());
    const auto vault_draft = OSTREL_TRY(vault_revision_draft(staged->draft));
    const std::string stable_id = OSTREL_TRY(vaults->initialize_derived_markdown_revision(
        *staged->vault_recent_id, target, vault_draft));
    OSTREL_TRY_VOID(
        ledger.bind_markdown_owner(record.stable_id, *staged->vault_recent_id, stable_id));
    return ledger.complete_markdown_output(operation_id);
  }
  // An equal draft in the store is what remains when an earlier call stopped between the write and
  // the completion, so it is accepted. A different draft is not overwritten and ends in a
  // conflict.
  const auto current = OSTREL_TRY(ledger.read_markdown_revision(record.stable_id));
  if (!current) {
    OSTREL_TRY_VOID(ledger.write_markdown_revision(record.stable_id, staged->draft, std::nullopt));
  } else if (!(current->draft == staged->draft)) {
    return code("revision_draft_conflict");
  }
  return ledger.complete_markdown_output(operation_id);
}

core::Status<> settle_unpublished_derived(ReaderOutputLedger& ledger,
                                          const std::string& operation_id) {
  const auto row = OSTREL_TRY(ledger.derived_row(operation_id));
  if (!row) return {};
  remove_derived_leftovers(*row);
  if (row->status != "pending") return {};
  struct stat st {};
  // ENOENT alone proves the name free. An existing entry, or another error such as EACCES, leaves
  // the row pending because the output may be there.
  if (::lstat(row->target_locator.c_str(), &st) == 0 || errno != ENOENT) return {};
  return ledger.abort_unpublished(operation_id, "derived_write_failed");
}

core::Result<std::optional<reader::DerivedDocxReceipt>> knowledge_save_derived_docx(
    const std::shared_ptr<ReaderDerivedSaves>& bridge, ReaderOutputLedger& ledger,
    const DerivedSavePorts& ports, const DerivedSaveRequest& request) {
  // A candidate of exactly 67108864 bytes (64 MiB) passes and one byte more is refused. These
  // tests come before the hash below, so oversized input is not hashed.
  if (request.window != "main" || !hex_session(request.session_id) ||
      !core::is_uuid_v4_text(request.operation_id) ||
      !core::is_content_hash(request.source_digest) ||
      !core::is_content_hash(request.output_digest) ||
      request.bytes.size() > kDerivedCandidateLimit)
    return code("derived_request_invalid");
  if (core::content_hash(request.bytes) != request.output_digest)
    return code("derived_digest_mismatch");
  // The guard lives until the function returns, so settling, reserving and writing happen inside
  // it. settle_unpublished_derived relies on this when it takes a free name as proof that no
  // output is coming.
  auto guard = OSTREL_TRY(ReaderDerivedSaves::begin_derived_save(bridge, request.operation_id));

  const PdfSession session = OSTREL_TRY(
      bridge->check_derived_source(request.session_id, request.source_digest, request.source_hint));
  OSTREL_TRY(bridge->validate_derived_candidate(session, request.bytes, request.output_digest,
                                                request.markdown_draft));
  const auto vault = OSTREL_TRY(bridge->vault_source_for(request.session_id));
  // An earlier attempt that stopped before its link published nothing.
  OSTREL_TRY_VOID(settle_unpublished_derived(ledger, request.operation_id));
  // A draft still staged here comes from an attempt whose file may already be published. It is
  // finished first because ensure_derived_request may return the earlier receipt and end the call.
  if (OSTREL_TRY(ledger.pending_markdown_output(request.operation_id)))
    OSTREL_TRY_VOID(finish_markdown_output(*bridge, ledger, request.operation_id));
  if (auto known = OSTREL_TRY(ledger.ensure_derived_request(
          request.operation_id, session.stable_id, request.source_digest, request.output_digest,
          request.lineage)))
    return known;

  // The source could have changed while older work was settled, so it is checked again, and the
  // reservation and the write use this newer session.
  const PdfSession checked = OSTREL_TRY(
      bridge->check_derived_source(request.session_id, request.source_digest, request.source_hint));
  OSTREL_TRY_VOID(ports.authorize_tabra());
  const auto reservation = OSTREL_TRY(ledger.reserve_named_output(
      request.operation_id, checked.stable_id, request.source_digest, request.output_digest,
      checked.path, request.lineage, request.label));
  // The reservation found may carry another operation's id, so the receipt is looked up under
  // reservation.operation_id, and nothing is written.
  if (reservation.kind == reader::NamedOutputReservation::Kind::Existing)
    return ledger.ensure_derived_request(reservation.operation_id, checked.stable_id,
                                         request.source_digest, request.output_digest,
                                         request.lineage);
  // If the process stops after publication, the draft and its vault id are already in the ledger.
  // Without a vault id, finish_markdown_output takes the reader-store path.
  if (request.markdown_draft) {
    const auto draft = OSTREL_TRY(draft_of(*request.markdown_draft));
    OSTREL_TRY_VOID(ledger.stage_markdown_output(
        request.operation_id, draft,
        vault ? std::optional<std::string>(vault->recent_id) : std::nullopt));
  }

  // The permit is taken last, so it is held just for the write. A refusal becomes a write error
  // that unpublished() lists, and the reservation is aborted below on the same path as a failed
  // write.
  auto permit = ports.acquire_permit(request.fence);
  core::Status<> written;
  if (!permit) {
    written = code("tabra_capability_unavailable");
  } else {
    written = bridge->write_derived_exclusive(
        reservation.target_path, request.bytes,
        {request.session_id, request.source_hint, checked, request.source_digest});
    // Once the output is published the save has happened: a permit the
    // runtime did not take back stays with its abandoned releases, which
    // are retried, and must not turn a committed save into a failure.
    if (auto released = ports.release_permit(*permit); !released && written)
      std::fputs("[tabra] permit release pending after a committed save\n", stderr);
  }
  // "derived_target_exists", for example, aborts the row, while a code outside the list leaves it
  // pending because the file may be out. If the abort itself fails, its error is returned instead
  // of the write's.
  if (!written) {
    if (unpublished(written.error())) {
      if (auto aborted = ledger.abort_unpublished(request.operation_id, written.error()); !aborted)
        return core::fail(std::move(aborted).error());
    }
    return core::fail(std::move(written).error());
  }
  // The output is published: a store that fails to settle it now leaves
  // the receipt pending for the next query, which is what
  // "derived_result_unknown" tells; the settling's own verdicts stand.
  auto after_publish = [](std::string error) {
    static constexpr std::array<std::string_view, 4> verdicts{
        "revision_draft_conflict", "derived_digest_mismatch", "derived_result_conflict",
        "source_unavailable"};
    for (auto v : verdicts)
      if (v == error) return core::fail(std::move(error));
    return code("derived_result_unknown");
  };
  if (auto finished = finish_markdown_output(*bridge, ledger, request.operation_id); !finished)
    return after_publish(std::move(finished).error());
  auto settled = ledger.reconcile_derived(request.operation_id);
  if (!settled) return after_publish(std::move(settled).error());
  return settled;
}

}  // namespace ostrel::desktop::tasks
