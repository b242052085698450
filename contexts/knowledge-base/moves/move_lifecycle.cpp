/*
 * Carries a move through its phases: prepare records and stages it, commit sets the source aside
 * and applies the changes, and acknowledgements complete it, while cancel ends it before commit
 * starts. The journal in the source vault is the shared state, and steps on an existing move begin
 * by loading it. Phases are saved around the file work so that calling commit again continues from
 * the last saved point. Pending markers in the participating vaults fence off other moves from
 * preparation until completion or cancellation.
 */
#include "contexts/knowledge-base/moves/move_lifecycle.hpp"

#include <algorithm>
#include <set>

#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/moves/move_metadata.hpp"
#include "contexts/knowledge-base/moves/move_publish.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::cross_vault_move {

using Code = StoreErrorCode;
using metadata::access;

namespace {

constexpr std::string_view kInstanceChanged = "注册库实例已变化；保留所有材料";

// Commit puts the source note here, beside the journal in the source vault, so the original file
// is kept within its own vault.
std::string source_aside(std::string_view operation_id) {
  return operation_dir(operation_id) + "/source.md";
}

// Source comes first, then target, then the reference vaults. Nothing is deduplicated, so a store
// listed twice is visited twice by the marker loops.
std::vector<DocumentStore*> all_stores(const Participants& p) {
  std::vector<DocumentStore*> out{&p.source, &p.target};
  for (const auto& reference : p.references) out.push_back(reference.store);
  return out;
}

StoreResult<Journal> load_from(DocumentStore& source, std::string_view operation_id) {
  return load(access(source), source.vault_instance_id(), operation_id);
}

// Guards are looked up in the source vault whatever their recent_id says, so each guard added to a
// journal must describe a source file.
StoreStatus check_guards(DocumentStore& source, const Journal& journal) {
  for (const auto& guard : journal.read_guards) {
    OSTREL_TRY_VOID(io::verify(access(source), guard.rel_path, guard.material));
  }
  return {};
}

// Valid only while no change has been applied, since an applied file no longer matches its
// before-image. Commit therefore calls this in the Committing phase and not when resuming after
// SourceIsolated.
StoreStatus check_befores(const Participants& p, const Journal& journal) {
  for (const auto& change : journal.changes) {
    auto* store = OSTREL_TRY(store_for(p, journal, change));
    OSTREL_TRY_VOID(io::verify(access(*store), change.rel_path, change.before));
  }
  return {};
}

// Rebuilt from journal fields that do not change during the move, so cancel and acknowledge get
// the same text that prepare wrote. clear_markers needs that to recognise a partly written marker.
std::string own_marker(const Journal& journal) {
  return marker_text(
      Marker{journal.request.operation_id, journal.source.recent_id, journal.source.instance_id});
}

// A missing entry counts as not updated: with reader and sources updated but no workspace entry,
// the result is false. Projections are not consulted, so they never hold back completion.
bool all_updated(const ConsumerReceipts& receipts) {
  for (auto consumer : {kConsumerReader, kConsumerSources, kConsumerWorkspace}) {
    auto it = receipts.find(std::string(consumer));
    if (it == receipts.end() || it->second != kUpdated) return false;
  }
  return true;
}

}  // namespace

StoreStatus check_instances(DocumentStore& source, DocumentStore& target, const Journal& journal) {
  // Tests that each open store is still bound to its root before comparing ids, since a matching
  // id in memory alone would not show that the directory had been replaced.
  for (auto* store : {&source, &target}) {
    if (!OSTREL_TRY(store->is_bound_to(store->root()))) {
      return core::fail(recovery(kInstanceChanged));
    }
  }
  if (source.vault_instance_id() != journal.source.instance_id ||
      target.vault_instance_id() != journal.target.instance_id) {
    return core::fail(recovery(kInstanceChanged));
  }
  return {};
}

StoreResult<DocumentStore*> store_for(const Participants& p, const Journal& journal,
                                      const Change& change) {
  // Source and target are matched before the references, so a reference with the same recent_id
  // cannot take their place. The instance id is then compared as well, because a recent_id may now
  // lead to a different vault than at preparation.
  DocumentStore* store = nullptr;
  if (change.recent_id == journal.source.recent_id) {
    store = &p.source;
  } else if (change.recent_id == journal.target.recent_id) {
    store = &p.target;
  } else {
    for (const auto& reference : p.references) {
      if (reference.recent_id == change.recent_id) {
        store = reference.store;
        break;
      }
    }
  }
  if (!store) return core::fail(recovery("unavailable reference participant"));
  if (!OSTREL_TRY(store->is_bound_to(store->root())) ||
      store->vault_instance_id() != change.instance_id) {
    return core::fail(recovery("participant instance changed"));
  }
  return store;
}

StoreResult<std::vector<std::string>> version_directory(DocumentStore& store,
                                                        std::string_view stable_id) {
  const std::string rel = std::string(versions::kVersionsRoot) + "/" + std::string(stable_id);
  auto dir = store.scope().descend_to_dir(rel);
  if (!dir) {
    // A note without a version directory gives an empty list, not an error. Commit can then still
    // notice versions that appear after preparation.
    if (dir.error().code() == Code::NotFound) return std::vector<std::string>{};
    return core::fail(dir.error());
  }
  auto entries = OSTREL_TRY(read_dir_entries(*dir, rel));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries) names.push_back(std::move(entry.name));
  // Directory order is not stable, and commit compares this list element by element with the one
  // saved in the journal.
  std::sort(names.begin(), names.end());
  return names;
}

// Vaults without a marker are skipped, so a clearing that stopped halfway can be repeated. Cancel
// tolerates another operation's marker and leaves it alone, while acknowledge treats it as an
// error. A marker that cannot be parsed fails in both cases unless it is a torn one.
StoreStatus clear_markers(const Participants& p, std::string_view operation_id,
                          bool tolerate_others, std::string_view own) {
  for (auto* store : all_stores(p)) {
    const auto vault = access(*store);
    auto read = OSTREL_TRY(io::read(vault, kPendingMarker));
    if (!read) continue;
    auto text = OSTREL_TRY(read->decode());
    // A crash inside the marker's exclusive create leaves a first part of
    // this move's own marker, which is this move's to remove.
    const bool torn =
        !own.empty() && text.size() < own.size() && own.substr(0, text.size()) == text;
    if (torn) {
      OSTREL_TRY_VOID(io::remove_owned(vault, kPendingMarker, *read));
      continue;
    }
    auto marker = parse_marker(text);
    if (!marker) return core::fail(recovery("invalid marker"));
    if (marker->operation_id == operation_id) {
      OSTREL_TRY_VOID(io::remove_owned(vault, kPendingMarker, *read));
    } else if (!tolerate_others) {
      return core::fail(recovery("another operation owns this marker"));
    }
  }
  return {};
}

StoreResult<MoveReceipt> prepare_planned(const Participants& p, const MoveRequest& request,
                                         const std::optional<SemanticPlan>& plan) {
  DocumentStore& source = p.source;
  DocumentStore& target = p.target;
  const std::string& op = request.operation_id;
  if (!core::parse_uuid(op)) return core::fail(recovery("operationId must be UUID"));
  // Repeating a prepare with the same request and plan returns the stored receipt in whatever
  // phase the move has reached. It does not resume staging, so an interrupted preparation stays
  // incomplete and commit will refuse it.
  if (OSTREL_TRY(io::read(access(source), journal_path(op)))) {
    auto journal = OSTREL_TRY(load_from(source, op));
    if (!(journal.request == request) || !(journal.semantic_plan == plan)) {
      return core::fail(recovery("operationId belongs to another request"));
    }
    OSTREL_TRY_VOID(check_instances(source, target, journal));
    return journal.receipt();
  }
  // Any pending marker blocks a new move, in the reference vaults as well as in source and target,
  // so two moves cannot plan against the same files.
  for (auto* store : all_stores(p)) {
    if (OSTREL_TRY(io::read(access(*store), kPendingMarker))) {
      return core::fail(StoreError::make(Code::WriteFailed, kRecoveryRequired));
    }
  }
  if (source.vault_instance_id() == target.vault_instance_id() ||
      request.source_recent_id == request.target_recent_id) {
    return core::fail(recovery("cross-vault command requires distinct registered vaults"));
  }
  // Recovery runs before the note and its metadata are read, so the plan and its before-images are
  // taken from the recovered files.
  OSTREL_TRY_VOID(source.recover_properties());
  OSTREL_TRY_VOID(target.recover_properties());
  auto note = OSTREL_TRY(source.read(request.stable_id));
  // The caller decided on the move from a particular version of the note, and a different hash
  // means that decision is out of date.
  if (note.hash != request.expected_source_hash) {
    return core::fail(recovery("源笔记已变化；请重新检查"));
  }
  // For "a/b/note.md" the name is "note.md". A note at the root has no slash, so rfind returns
  // npos and adding 1 wraps to 0, which keeps the whole path.
  const std::string name =
      request.new_name ? *request.new_name : note.rel_path.substr(note.rel_path.rfind('/') + 1);
  OSTREL_TRY_VOID(validate_leaf_name(name, name));
  if (!markdown(note.rel_path) || !markdown(name)) {
    return core::fail(StoreError::make(Code::Unsupported, "首版跨库移动仅支持单篇 Markdown"));
  }
  // An empty destination means the vault root; adding the slash anyway would give a path starting
  // with "/".
  const std::string target_path =
      request.destination_path.empty() ? name : request.destination_path + "/" + name;
  OSTREL_TRY_VOID(assert_public_target({note.rel_path, target_path}));
  OSTREL_TRY(assert_admissible_rel(target_path));
  OSTREL_TRY(target.scope().descend_to_parent(target_path, false));
  if (OSTREL_TRY(io::read(access(target), target_path))) {
    return core::fail(
        StoreError::with_path(Code::TargetExists, "目标已存在，请更改本次目标名称", target_path));
  }
  // Read separately from the note's text because commit verifies and isolates the source file
  // against this Material.
  auto original = OSTREL_TRY(io::read(access(source), note.rel_path));
  if (!original) return core::fail(recovery("source disappeared"));

  const metadata::Side source_side{source, request.source_recent_id};
  const metadata::Side target_side{target, request.target_recent_id};
  const metadata::SourceNote read_note{note.rel_path, note.text};
  auto changes =
      OSTREL_TRY(metadata::plan(source_side, target_side, request, read_note, target_path, plan));
  std::vector<ReadGuard> guards;
  if (plan) {
    for (const auto& edit : plan->reference_edits) {
      // The moved note leaves its old path in this same operation, so a separate edit to it would
      // compete with the move.
      if (edit.stable_id == request.stable_id) {
        return core::fail(recovery("source must not appear as incoming reference edit"));
      }
      DocumentStore* store = nullptr;
      if (edit.recent_id == request.source_recent_id) {
        store = &source;
      } else if (edit.recent_id == request.target_recent_id) {
        store = &target;
      } else {
        for (const auto& reference : p.references) {
          if (reference.recent_id == edit.recent_id) store = reference.store;
        }
      }
      if (!store) return core::fail(recovery("reference vault unavailable"));
      auto linking = OSTREL_TRY(store->read(edit.stable_id));
      // The new text was computed from exactly this version at this path. If any of the three
      // differs, writing it would overwrite someone's later edit or land in the wrong file.
      if (linking.hash != edit.before_hash || linking.text != edit.before_text ||
          linking.rel_path != edit.rel_path) {
        return core::fail(recovery("incoming reference version changed"));
      }
      OSTREL_TRY_VOID(assert_public_target({edit.rel_path}));
      // Also compares with the changes planned by metadata::plan. Two changes to one file would
      // share a before-image, and the second would find the first one's result instead.
      const bool repeated = std::any_of(changes.begin(), changes.end(), [&](const Change& c) {
        return c.recent_id == edit.recent_id && c.rel_path == edit.rel_path;
      });
      if (!markdown(edit.rel_path) || repeated) {
        return core::fail(recovery("invalid or repeated incoming reference"));
      }
      auto change = OSTREL_TRY(Change::make(access(*store), store->vault_instance_id(),
                                            edit.recent_id, edit.rel_path, edit.after_text));
      changes.push_back(std::move(change));
    }
    // Attachments are guarded, not changed here: their present state, even absence, is recorded so
    // that commit can notice a difference.
    for (const auto& path : plan->managed_attachments) {
      auto material = OSTREL_TRY(io::read(access(source), path));
      guards.push_back(
          ReadGuard{request.source_recent_id, source.vault_instance_id(), path, material});
    }
  }
  OSTREL_TRY_VOID(metadata::append_sidecars(source_side, target_side, request, read_note, plan,
                                            changes, guards));
  auto listing = OSTREL_TRY(version_directory(source, request.stable_id));

  Journal journal;
  journal.request = request;
  journal.source =
      MoveLocation{request.source_recent_id, source.vault_instance_id(), note.rel_path};
  journal.target = MoveLocation{request.target_recent_id, target.vault_instance_id(), target_path};
  journal.original = std::move(*original);
  journal.changes = std::move(changes);
  journal.semantic_plan = plan;
  journal.read_guards = std::move(guards);
  journal.version_directory = std::move(listing);
  // load refuses more than 1000 changes, so a larger journal could be written but never read back
  // for commit or cancel. Exactly 1000 still passes.
  if (journal.changes.size() > kMaxChanges) {
    return core::fail(recovery("move exceeds bounded modification set"));
  }
  OSTREL_TRY_VOID(metadata::check_staging_budget(journal.changes));
  // The projected size is tested, not the current one, because a persist that failed over budget
  // in the middle of commit would leave the move stuck with the source already set aside.
  if (OSTREL_TRY(final_journal_size(journal)) > kJournalBudget) {
    return core::fail(recovery("journal exceeds recovery budget"));
  }

  // The journal is saved before any marker, so a marker points to an operation that can be looked
  // up. A crash in between leaves a Prepared journal without all its markers, which commit refuses
  // and cancel can still close.
  OSTREL_TRY_VOID(persist(access(source), journal));
  const std::string marker = own_marker(journal);
  for (auto* store : all_stores(p)) {
    OSTREL_TRY(io::create(access(*store), kPendingMarker, marker));
  }
  // Each after-image is staged in the vault that will receive it, and the journal is saved after
  // each file. A crash between create and persist leaves that change without a stamp, which commit
  // reports as incomplete preparation.
  for (std::size_t n = 0; n < journal.changes.size(); ++n) {
    Change& change = journal.changes[n];
    auto* store = OSTREL_TRY(store_for(p, journal, change));
    auto after = OSTREL_TRY(change.after_bytes());
    const std::string path = stage_path(op, n);
    auto staged = OSTREL_TRY(io::create(access(*store), path, after));
    change.stage_path = path;
    change.staged = staged.stamp();
    OSTREL_TRY_VOID(persist(access(source), journal));
  }
  return journal.receipt();
}

// Can be called again after an interruption: the saved phase decides which blocks run, and each
// block falls through to the next. Once the target is published, a repeated call only returns the
// receipt.
StoreResult<MoveReceipt> commit_with(const Participants& p, std::string_view operation_id) {
  DocumentStore& source = p.source;
  auto journal = OSTREL_TRY(load_from(source, operation_id));
  OSTREL_TRY_VOID(check_instances(source, p.target, journal));
  switch (journal.phase) {
    case MovePhase::Completed:
    case MovePhase::TargetPublished: return journal.receipt();
    case MovePhase::Cancelled: return core::fail(recovery("operation was cancelled"));
    default: break;
  }
  // Runs on resumed commits too, since a version added after preparation would not be part of the
  // planned changes.
  if (OSTREL_TRY(version_directory(source, journal.request.stable_id)) !=
      journal.version_directory) {
    return core::fail(recovery("版本记录已变化，请重新检查；原文保留"));
  }
  const auto src = access(source);
  // Everything is verified here, before the first irreversible step, so a failure in this block
  // leaves the move Prepared and still open to cancelling.
  if (journal.phase == MovePhase::Prepared) {
    // Each participating vault must hold this move's marker. A missing one means preparation
    // stopped early, and a different one means another move owns the vault.
    const PendingMove expected{journal.source.recent_id, std::string(operation_id)};
    for (auto* store : all_stores(p)) {
      auto pending = OSTREL_TRY(pending_move(store->scope()));
      if (!pending || !(*pending == expected)) {
        return core::fail(recovery("missing or foreign operation fence"));
      }
    }
    OSTREL_TRY_VOID(io::verify(src, journal.source.rel_path, journal.original));
    OSTREL_TRY_VOID(check_guards(source, journal));
    for (const auto& change : journal.changes) {
      auto* store = OSTREL_TRY(store_for(p, journal, change));
      const auto vault = access(*store);
      OSTREL_TRY_VOID(io::verify(vault, change.rel_path, change.before));
      if (!change.staged) return core::fail(recovery("preparation incomplete; cancel and retry"));
      OSTREL_TRY_VOID(io::verify_stamp(vault, change.stage_path, change.staged));
    }
    // Saved before any file moves. From this point cancel is refused and the only way on is to
    // call commit again.
    journal.phase = MovePhase::Committing;
    OSTREL_TRY_VOID(persist(src, journal));
  }
  if (journal.phase == MovePhase::Committing) {
    // Repeated even right after the Prepared checks, because a commit resumed in this phase skips
    // that block and files may have changed in the meantime.
    OSTREL_TRY_VOID(check_guards(source, journal));
    OSTREL_TRY_VOID(check_befores(p, journal));
    OSTREL_TRY_VOID(
        io::isolate(src, journal.source.rel_path, source_aside(operation_id), journal.original));
    // If a crash comes before this phase is saved, the next run is still in Committing and calls
    // isolate again with the same arguments.
    journal.phase = MovePhase::SourceIsolated;
    OSTREL_TRY_VOID(persist(src, journal));
  }
  // For a commit resumed after the source was set aside, this is the only guard check before
  // changes are applied.
  OSTREL_TRY_VOID(check_guards(source, journal));
  for (auto& change : journal.changes) {
    auto* store = OSTREL_TRY(store_for(p, journal, change));
    const auto vault = access(*store);
    // A resumed commit starts again at the first change, so apply is also called for changes that
    // an earlier run already wrote.
    OSTREL_TRY_VOID(io::apply(vault, change));
    auto applied = OSTREL_TRY(io::read(vault, change.rel_path));
    if (!applied) return core::fail(recovery("created material missing"));
    // On a resumed run the recorded stamp usually matches, and skipping the save avoids rewriting
    // the whole journal for each such change. An empty applied stamp never equals a real one, so
    // first-time changes are saved.
    if (change.applied == applied->stamp()) continue;
    change.applied = applied->stamp();
    OSTREL_TRY_VOID(persist(src, journal));
  }
  // Both stores reload their identity data before the phase moves on. If a reload fails, the
  // journal stays in SourceIsolated and the next commit tries again.
  OSTREL_TRY_VOID(source.reload_identity());
  OSTREL_TRY_VOID(p.target.reload_identity());
  journal.phase = MovePhase::TargetPublished;
  OSTREL_TRY_VOID(persist(src, journal));
  return journal.receipt();
}

StoreResult<MoveReceipt> cancel_with(const Participants& p, std::string_view operation_id) {
  auto journal = OSTREL_TRY(load_from(p.source, operation_id));
  OSTREL_TRY_VOID(check_instances(p.source, p.target, journal));
  // An already cancelled move is accepted, so a cancel that stopped while clearing markers can be
  // finished by calling it again.
  if (journal.phase != MovePhase::Prepared && journal.phase != MovePhase::Cancelled) {
    return core::fail(recovery("提交已经开始，正在恢复；不能取消已发生的移动"));
  }
  // Saved before the markers go, so a crash in between cannot leave an unfenced move that still
  // counts as Prepared. Only markers are removed; the journal and staged files stay on disk.
  journal.phase = MovePhase::Cancelled;
  OSTREL_TRY_VOID(persist(access(p.source), journal));
  OSTREL_TRY_VOID(clear_markers(p, operation_id, true, own_marker(journal)));
  return journal.receipt();
}

StoreResult<MoveReceipt> acknowledge_with(const Participants& p, std::string_view operation_id,
                                          std::string_view consumer, std::string_view result) {
  auto journal = OSTREL_TRY(load_from(p.source, operation_id));
  OSTREL_TRY_VOID(check_instances(p.source, p.target, journal));
  // Completed is accepted as well, so late or repeated acknowledgements are recorded. The phase
  // never goes back, even if a consumer then reports something other than updated.
  if (journal.phase != MovePhase::TargetPublished && journal.phase != MovePhase::Completed) {
    return core::fail(recovery("target not published"));
  }
  if (consumer != kConsumerReader && consumer != kConsumerSources &&
      consumer != kConsumerWorkspace && consumer != kConsumerProjections) {
    return core::fail(recovery("unknown consumer"));
  }
  // The latest result for a consumer replaces its earlier one. Any text is stored, but only
  // kUpdated counts towards completion.
  journal.consumer_receipts[std::string(consumer)] = std::string(result);
  if (all_updated(journal.consumer_receipts)) {
    // Completion is saved before the markers are cleared. If clearing fails, another
    // acknowledgement finds the consumers still updated and tries again.
    journal.phase = MovePhase::Completed;
    OSTREL_TRY_VOID(persist(access(p.source), journal));
    OSTREL_TRY_VOID(clear_markers(p, operation_id, false, own_marker(journal)));
    return journal.receipt();
  }
  OSTREL_TRY_VOID(persist(access(p.source), journal));
  return journal.receipt();
}

// Needs only the source store: it loads the journal without checking that the target or reference
// vaults are available.
StoreResult<MoveReceipt> status(DocumentStore& source, std::string_view operation_id) {
  auto journal = OSTREL_TRY(load_from(source, operation_id));
  return journal.receipt();
}

StoreResult<std::vector<std::string>> participants(DocumentStore& source,
                                                   std::string_view operation_id) {
  auto journal = OSTREL_TRY(load_from(source, operation_id));
  // Taken from the receipt, so the ids are the deduplicated set of source, target and changed
  // vaults. A caller can use them to find which stores to open.
  return journal.receipt().affected_vault_ids;
}

StoreResult<std::optional<SemanticPlan>> semantic_plan(DocumentStore& source,
                                                       std::string_view operation_id) {
  auto journal = OSTREL_TRY(load_from(source, operation_id));
  return std::move(journal.semantic_plan);
}

// Separates three cases: no marker gives an empty result, a readable one gives its move, and one
// that cannot be decoded or parsed, or whose id is not a UUID, gives the material with an empty
// move. The last case still lets the caller pass it to remove_found_marker.
StoreResult<std::optional<FoundMarker>> find_marker(DocumentStore& store) {
  auto read = OSTREL_TRY(io::read(access(store), kPendingMarker));
  if (!read) return std::optional<FoundMarker>{};
  FoundMarker found{std::move(*read), std::nullopt};
  auto text = found.material.decode();
  if (text) {
    auto marker = parse_marker(*text);
    if (marker && core::parse_uuid(marker->operation_id)) {
      found.move = PendingMove{marker->source_recent_id, marker->operation_id};
    }
  }
  return std::optional<FoundMarker>(std::move(found));
}

// Tests only that the journal file is there. It may still be one that load refuses.
StoreResult<bool> journal_present(DocumentStore& source, std::string_view operation_id) {
  return OSTREL_TRY(io::read(access(source), journal_path(operation_id))).has_value();
}

// Hands over the material that find_marker read, so the removal refers to that marker and not
// simply to whatever now lies at the path.
StoreStatus remove_found_marker(DocumentStore& store, const FoundMarker& found) {
  return io::remove_owned(access(store), kPendingMarker, found.material);
}

}  // namespace ostrel::kb::cross_vault_move
