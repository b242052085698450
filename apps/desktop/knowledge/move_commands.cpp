#include "apps/desktop/knowledge/move_commands.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/moves/move_lifecycle.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/text.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::knowledge {

namespace cvm = kb::cross_vault_move;
namespace wv = ostrel::webview;

std::string annotation_key(std::string_view vault_root, std::string_view stable_id) {
  auto hex = core::digest(core::utf8_lossy(vault_root));
  return "vault:" + (hex ? *hex : std::string()) + ":" + std::string(stable_id);
}

namespace {

constexpr std::string_view kMovedEvent = "knowledge:cross-vault-moved";
constexpr std::string_view kInstanceReplaced = "注册库实例已变化；请重新接入";

enum class Action { Prepare, Commit, Cancel, Status, WorkspaceApplied };
constexpr std::string_view kActions[] = {"prepare", "commit", "cancel", "status",
                                         "workspaceApplied"};
constexpr std::string_view kVariants[] = {
    "struct variant Command::Prepare", "struct variant Command::Commit",
    "struct variant Command::Cancel", "struct variant Command::Status",
    "struct variant Command::WorkspaceApplied"};

struct Command {
  Action action = Action::Status;
  cvm::MoveRequest request;
  cvm::SemanticPlan plan;
  std::string source_recent_id;
  std::string operation_id;
};

core::Result<Command> decode_command(const core::Json& value) {
  const auto index = OSTREL_TRY(core::read_variant_tag(
      value, core::TagShape{"action", "internally tagged enum Command", kActions}));
  Command c;
  c.action = static_cast<Action>(index);
  core::RecordReader reader(value,
                            {.expecting = kVariants[index], .array_form = true, .tag = "action"});
  if (c.action == Action::Prepare) {
    reader
        .required("request", c.request, [](const core::Json& v) { return cvm::decode_request(v); })
        .required("plan", c.plan, [](const core::Json& v) { return cvm::decode_plan(v); });
  } else {
    reader.required("sourceRecentId", c.source_recent_id).required("operationId", c.operation_id);
  }
  OSTREL_TRY_VOID(reader.finish());
  return c;
}

struct Response {
  cvm::MoveReceipt receipt;
  std::optional<std::string> recovery_error;
  std::optional<cvm::SemanticPlan> plan;

  core::OrderedJson to_json() const {
    core::OrderedJson out = core::OrderedJson::object();
    out["receipt"] = cvm::to_json(receipt);
    out["recoveryError"] =
        recovery_error ? core::OrderedJson(*recovery_error) : core::OrderedJson(nullptr);
    out["plan"] = plan ? cvm::to_json(*plan) : core::OrderedJson(nullptr);
    return out;
  }
};

VaultFailure write_failed(std::string_view message) {
  return VaultFailure{kb::StoreErrorCode::WriteFailed, std::string(message), std::nullopt,
                      std::nullopt};
}

}  // namespace

// One move step: the membership lock for the whole call, the participants'
// stores locked in ascending `recentId` around each lifecycle step, the
// consumers settled with no store lock held.
class MoveRunner {
 public:
  using Step = std::function<kb::StoreResult<cvm::MoveReceipt>(const cvm::Participants&)>;
  using Participants = std::pair<cvm::MoveReceipt, std::vector<std::string>>;

  MoveRunner(OpenVaults& vaults, wv::AppHandle app) : vaults_(vaults), app_(std::move(app)) {}

  VaultResult<Response> run(const Command& command) {
    std::lock_guard membership(vaults_.membership_lock_);
    switch (command.action) {
      case Action::Prepare: return prepare(command);
      case Action::Status: return status(command);
      case Action::Cancel:
      case Action::WorkspaceApplied: return settle_or_cancel(command);
      case Action::Commit: return commit(command);
    }
    return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
  }

 private:
  VaultResult<Participants> move_participants(std::string_view recent_id,
                                              std::string_view operation_id) {
    return vaults_.with_store(recent_id,
                              [&](kb::DocumentStore& store) -> VaultResult<Participants> {
                                auto receipt = lift(cvm::status(store, operation_id));
                                if (!receipt) return core::fail(std::move(receipt).error());
                                auto ids = lift(cvm::participants(store, operation_id));
                                if (!ids) return core::fail(std::move(ids).error());
                                return Participants{std::move(*receipt), std::move(*ids)};
                              });
  }

  VaultResult<cvm::MoveReceipt> with_move_stores(const std::string& source,
                                                 const std::string& target,
                                                 const std::vector<std::string>& others,
                                                 const Step& step) {
    std::set<std::string> ids{source, target};
    ids.insert(others.begin(), others.end());
    std::vector<std::pair<std::string, OpenVaults::SharedStore>> shared;
    for (const auto& id : ids) {
      auto store = vaults_.store_for(id);
      if (!store) return core::fail(std::move(store).error());
      shared.emplace_back(id, std::move(*store));
    }
    std::vector<kb::DocumentStore::Hold> holds;
    holds.reserve(shared.size());
    for (auto& [id, store] : shared) {
      auto held = store->hold();
      if (!held) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
      holds.push_back(std::move(*held));
    }
    std::map<std::string, kb::DocumentStore*> stores;
    for (std::size_t i = 0; i < shared.size(); ++i) {
      kb::DocumentStore& store = holds[i].store();
      auto resolved = vaults_.resolve_vault(shared[i].first);
      if (!resolved) return core::fail(std::move(resolved).error());
      auto bound = lift(store.is_bound_to(resolved->first.string()));
      if (!bound) return core::fail(std::move(bound).error());
      if (!*bound || store.vault_instance_id() != resolved->second) {
        return core::fail(
            VaultFailure{kb::StoreErrorCode::IdentityConflict, std::string(kInstanceReplaced)});
      }
      stores.emplace(shared[i].first, &store);
    }
    auto* source_store = stores.contains(source) ? stores[source] : nullptr;
    if (!source_store) return core::fail(write_failed("source missing"));
    stores.erase(source);
    auto* target_store = stores.contains(target) ? stores[target] : nullptr;
    if (!target_store) return core::fail(write_failed("target missing"));
    stores.erase(target);
    cvm::Participants participants{*source_store, *target_store, {}};
    for (const auto& [id, store] : stores) participants.references.push_back({id, store});
    return lift(step(participants));
  }

  std::vector<std::string> others_of(const cvm::MoveReceipt& receipt,
                                     const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (id != receipt.source.recent_id && id != receipt.target.recent_id) out.push_back(id);
    }
    return out;
  }

  VaultResult<Response> status(const Command& c) {
    auto found = move_participants(c.source_recent_id, c.operation_id);
    if (!found) return core::fail(std::move(found).error());
    auto plan = vaults_.with_store(c.source_recent_id, [&](kb::DocumentStore& store) {
      return cvm::semantic_plan(store, c.operation_id);
    });
    if (!plan) return core::fail(std::move(plan).error());
    return Response{std::move(found->first), std::nullopt, std::move(*plan)};
  }

  const MoveReaderConsumer* reader() const {
    if (!app_) return nullptr;
    auto consumer = app_->state().try_get<MoveReaderConsumer>();
    reader_holder_ = consumer;
    return consumer.get();
  }

  VaultResult<Response> prepare(const Command& c) {
    auto source_root = vaults_.vault_root(c.request.source_recent_id);
    if (!source_root) return core::fail(std::move(source_root).error());
    auto target_root = vaults_.vault_root(c.request.target_recent_id);
    if (!target_root) return core::fail(std::move(target_root).error());
    if (const auto* consumer = reader(); consumer && consumer->check) {
      auto checked = consumer->check(c.request.operation_id,
                                     annotation_key(source_root->string(), c.request.stable_id),
                                     annotation_key(target_root->string(), c.request.stable_id));
      if (!checked) return core::fail(write_failed(checked.error()));
    }
    std::vector<std::string> others;
    for (const auto& edit : c.plan.reference_edits) others.push_back(edit.recent_id);
    auto receipt = with_move_stores(
        c.request.source_recent_id, c.request.target_recent_id, others,
        [&](const cvm::Participants& p) { return cvm::prepare_planned(p, c.request, c.plan); });
    if (!receipt) return core::fail(std::move(receipt).error());
    return Response{std::move(*receipt), std::nullopt, std::nullopt};
  }

  VaultResult<Response> settle_or_cancel(const Command& c) {
    auto found = move_participants(c.source_recent_id, c.operation_id);
    if (!found) return core::fail(std::move(found).error());
    auto receipt = with_move_stores(
        c.source_recent_id, found->first.target.recent_id, others_of(found->first, found->second),
        [&](const cvm::Participants& p) {
          return c.action == Action::Cancel
                     ? cvm::cancel_with(p, c.operation_id)
                     : cvm::acknowledge_with(p, c.operation_id, cvm::kConsumerWorkspace,
                                             cvm::kUpdated);
        });
    if (!receipt) return core::fail(std::move(receipt).error());
    return Response{std::move(*receipt), std::nullopt, std::nullopt};
  }

  VaultResult<Response> commit(const Command& c) {
    auto found = move_participants(c.source_recent_id, c.operation_id);
    if (!found) return core::fail(std::move(found).error());
    const std::string target = found->first.target.recent_id;
    const auto others = others_of(found->first, found->second);
    auto committed = with_move_stores(
        c.source_recent_id, target, others,
        [&](const cvm::Participants& p) { return cvm::commit_with(p, c.operation_id); });
    if (!committed) {
      auto fresh = move_participants(c.source_recent_id, c.operation_id);
      if (!fresh) return core::fail(std::move(fresh).error());
      return Response{std::move(fresh->first), committed.error().message, std::nullopt};
    }
    if (committed->phase != cvm::MovePhase::TargetPublished) {
      return Response{std::move(*committed), std::nullopt, std::nullopt};
    }
    auto kept = settle(c, *committed, others, found->second);
    auto fresh = move_participants(c.source_recent_id, c.operation_id);
    if (!fresh) return core::fail(std::move(fresh).error());
    if (app_) (void)app_->emit(kMovedEvent, cvm::to_json(fresh->first));
    std::optional<std::string> recovery;
    if (!kept) recovery = kept.error().message;
    return Response{std::move(fresh->first), recovery, std::nullopt};
  }

  VaultResult<std::monostate> acknowledge(const Command& c, const std::string& target,
                                          const std::vector<std::string>& others,
                                          std::string_view consumer, std::string_view result) {
    auto acked =
        with_move_stores(c.source_recent_id, target, others, [&](const cvm::Participants& p) {
          return cvm::acknowledge_with(p, c.operation_id, consumer, result);
        });
    if (!acked) return core::fail(std::move(acked).error());
    return std::monostate{};
  }

  // The consumers in their order; the first failure ends the settling.
  VaultResult<std::monostate> settle(const Command& c, const cvm::MoveReceipt& published,
                                     const std::vector<std::string>& others,
                                     const std::vector<std::string>& all) {
    const std::string& target = published.target.recent_id;
    auto source_root = vaults_.vault_root(published.source.recent_id);
    if (!source_root) return core::fail(std::move(source_root).error());
    auto target_root = vaults_.vault_root(target);
    if (!target_root) return core::fail(std::move(target_root).error());
    const auto done = [&](std::string_view consumer) {
      auto it = published.consumer_receipts.find(std::string(consumer));
      return it != published.consumer_receipts.end() && it->second == cvm::kUpdated;
    };
    if (!done(cvm::kConsumerReader)) {
      if (const auto* consumer = reader(); consumer && consumer->apply) {
        auto applied = consumer->apply(c.operation_id,
                                       annotation_key(source_root->string(), published.stable_id),
                                       annotation_key(target_root->string(), published.stable_id));
        if (!applied) return core::fail(write_failed(applied.error()));
      }
      OSTREL_TRY(acknowledge(c, target, others, cvm::kConsumerReader, cvm::kUpdated));
    }
    if (!done(cvm::kConsumerSources)) {
      auto sources = app_ ? app_->state().try_get<MoveSourcesConsumer>() : nullptr;
      if (sources && sources->invalidate) {
        auto invalidated = sources->invalidate(published.source.recent_id, published.stable_id);
        if (!invalidated) return core::fail(write_failed(invalidated.error()));
      }
      OSTREL_TRY(acknowledge(c, target, others, cvm::kConsumerSources, cvm::kUpdated));
    }
    for (const auto& id : all) vaults_.mark_index_stale(id);
    OSTREL_TRY(acknowledge(c, target, others, cvm::kConsumerProjections, cvm::kRebuildPending));
    return std::monostate{};
  }

  OpenVaults& vaults_;
  wv::AppHandle app_;
  mutable std::shared_ptr<MoveReaderConsumer> reader_holder_;
};

// The moves that fence a registered vault, each once; a vault whose marker
// cannot be read is listed as [recentId, null, error] so the others stay
// reachable. A marker that names no move which could go on (no marker
// record, a source vault that is not registered, or a source vault without
// that operation's journal) would fence its vault for good, since commit
// and cancel both start from the journal: it is removed and listed as
// [recentId, operationId or null, {"code": "marker-cleared", "message"}].
class PendingMoves {
 public:
  explicit PendingMoves(OpenVaults& vaults) : vaults_(vaults) {}

  VaultResult<core::OrderedJson> list() {
    auto listed = vaults_.list_recent();
    if (!listed) return core::fail(std::move(listed).error());
    for (const auto& entry : *listed) registered_.insert(entry.recent_id);
    std::set<cvm::PendingMove> moves;
    std::vector<std::pair<std::string, kb::StoreError>> damaged;
    std::vector<std::pair<std::string, std::optional<std::string>>> cleared;
    for (const auto& entry : *listed) {
      auto found = find(entry.recent_id);
      if (!found) continue;  // a vault that cannot be opened is left out
      if (!found->read) {
        damaged.emplace_back(entry.recent_id, found->read.error());
        continue;
      }
      if (!*found->read) continue;
      const auto& marker = **found->read;
      if (!orphaned(marker)) {
        moves.insert(*marker.move);
        continue;
      }
      auto removed = clear(entry.recent_id, marker);
      if (!removed) {
        damaged.emplace_back(entry.recent_id, removed.error());
      } else if (*removed) {
        cleared.emplace_back(entry.recent_id,
                             marker.move ? std::optional(marker.move->operation_id) : std::nullopt);
      } else if (marker.move) {
        moves.insert(*marker.move);  // changed meanwhile: the move is listed as it was
      }
    }
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& move : moves) {
      out.push_back(core::OrderedJson::array({move.source_recent_id, move.operation_id}));
    }
    for (const auto& [recent_id, error] : damaged) {
      out.push_back(core::OrderedJson::array({recent_id, nullptr, error.to_json()}));
    }
    for (const auto& [recent_id, operation_id] : cleared) {
      core::OrderedJson note = core::OrderedJson::object();
      note["code"] = "marker-cleared";
      note["message"] = std::string(kMarkerCleared);
      out.push_back(core::OrderedJson::array(
          {recent_id, operation_id ? core::OrderedJson(*operation_id) : core::OrderedJson(nullptr),
           std::move(note)}));
    }
    return out;
  }

 private:
  static constexpr std::string_view kMarkerCleared =
      "这个知识库留有一个没有移动记录的跨库移动标记，已经清除；知识库可以正常使用了。";

  struct Found {
    kb::StoreResult<std::optional<cvm::FoundMarker>> read;
  };

  VaultResult<Found> find(const std::string& recent_id) {
    return vaults_.with_store(
        recent_id, [](kb::DocumentStore& store) { return Found{cvm::find_marker(store)}; });
  }

  // Whether the marker names no move that could go on. A source vault that
  // is registered but cannot be read now keeps its marker: its journal may
  // come back with it.
  bool orphaned(const cvm::FoundMarker& marker) {
    if (!marker.move) return true;
    if (!registered_.contains(marker.move->source_recent_id)) return true;
    struct Present {
      kb::StoreResult<bool> present;
    };
    auto journal =
        vaults_.with_store(marker.move->source_recent_id, [&](kb::DocumentStore& source) {
          return Present{cvm::journal_present(source, marker.move->operation_id)};
        });
    return journal && journal->present && !*journal->present;
  }

  // Under the membership lock, so no move step of this program runs between
  // the checks and the removal: the marker read again must be the same file
  // and still name no move. True when it was removed.
  kb::StoreResult<bool> clear(const std::string& recent_id, const cvm::FoundMarker& seen) {
    std::lock_guard membership(vaults_.membership_lock_);
    auto again = find(recent_id);
    if (!again || !again->read || !*again->read) return false;
    const auto& marker = **again->read;
    if (!(marker.material == seen.material) || !orphaned(marker)) return false;
    auto removed = vaults_.with_store(recent_id, [&](kb::DocumentStore& store) {
      struct Removed {
        kb::StoreStatus status;
      };
      return Removed{cvm::remove_found_marker(store, marker)};
    });
    if (!removed) return false;
    if (!removed->status) return core::fail(removed->status.error());
    return true;
  }

  OpenVaults& vaults_;
  std::set<std::string> registered_;
};

namespace {

VaultResult<core::OrderedJson> pending_moves(KnowledgeVaultBridge& vaults) {
  return PendingMoves(vaults).list();
}

}  // namespace

core::Status<> register_move_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_cross_vault_move",
      [](KnowledgeVaultBridge& vaults, const wv::AppHandle& app, const Command& command) {
        return MoveRunner(vaults, app).run(command);
      },
      wv::app(), wv::record<Command>("command", decode_command))));
  return table.add(
      bridge_command_with("knowledge_pending_vault_moves", pending_moves,
                          [](const core::OrderedJson& list) { return wv::reply_json(list); }));
}

}  // namespace ostrel::desktop::knowledge
