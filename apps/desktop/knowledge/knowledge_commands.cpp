#include "apps/desktop/knowledge/knowledge_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/registry/records.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/retrieval/search_command.hpp"
#include "contexts/retrieval/search_command_json.hpp"
#include "platform/core/give_way.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/quiet_body.hpp"
#include "platform/webview/reply_buffers.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
namespace reg = ostrel::kb::registry;
using wv::CommandResult;

// What knowledge_vault_set_show_hidden answers.
struct ShowHiddenReceipt {
  std::string recent_id;
  bool show_hidden = false;
};

// The records as the UI receives them.
CommandResult to_reply(std::monostate) { return wv::reply_null(); }
CommandResult to_reply(const reg::VaultEntry& entry) { return wv::reply_json(reg::to_json(entry)); }
CommandResult to_reply(const reg::HomeVaultState& state) {
  return wv::reply_json(reg::to_json(state));
}
CommandResult to_reply(const reg::HomeVaultReceipt& receipt) {
  return wv::reply_json(reg::to_json(receipt));
}
CommandResult to_reply(const reg::StarterVaultReceipt& receipt) {
  return wv::reply_json(reg::to_json(receipt));
}
CommandResult to_reply(const std::vector<reg::VaultEntry>& entries) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& entry : entries) out.push_back(reg::to_json(entry));
  return wv::reply_json(std::move(out));
}
CommandResult to_reply(const kb::VaultDocumentContent& content) {
  return wv::reply_json(content.to_json());
}
CommandResult to_reply(const kb::WriteOutcome& outcome) {
  return wv::reply_json(outcome.to_json());
}
CommandResult to_reply(const std::vector<kb::VaultTreeNode>& nodes) {
  // Written straight as text into a kept buffer, handed back once the
  // reply is written: a folder of many notes never becomes a tree, and a
  // walk of listings does not allocate a reply's size for each folder.
  if (auto text = kb::to_json_text(nodes, wv::take_reply_buffer()))
    return wv::reply_json_text(std::move(*text));
  return wv::reply_json(kb::to_json(nodes));
}
CommandResult to_reply(const std::vector<kb::VaultMoveFolder>& folders) {
  return wv::reply_json(kb::to_json(folders));
}
// Streamed number array; never a JSON tree of one node per byte.
CommandResult to_reply(const kb::VaultBinaryContent& content) {
  return wv::reply_json_text(content.to_json_text());
}
CommandResult to_reply(const ShowHiddenReceipt& receipt) {
  core::OrderedJson out;
  out["recentId"] = receipt.recent_id;
  out["showHidden"] = receipt.show_hidden;
  return wv::reply_json(std::move(out));
}
template <class T>
CommandResult to_reply(const std::optional<T>& value) {
  return value ? to_reply(*value) : wv::reply_null();
}

// This module's replies, for the declared rows.
constexpr auto kReply = [](const auto& value) { return to_reply(value); };
// A listing's text moves into its reply.
constexpr auto kListingReply = [](kb::ListingReply& listing) {
  if (auto* text = std::get_if<std::string>(&listing)) return wv::reply_json_text(std::move(*text));
  return to_reply(std::get<std::vector<kb::VaultTreeNode>>(listing));
};
// A search command answers its JSON text, or its error text as is.
constexpr auto kSearchReply = [](std::string& text) {
  return wv::reply_json_text(std::move(text));
};

// The folder dialog: a chosen folder, none when cancelled, or the host's
// refusal.
VaultResult<std::optional<std::filesystem::path>> pick_folder(const wv::AppHandle& app) {
  if (!app) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
  wv::FileDialogOptions options;
  options.title = std::string(kPickVaultTitle);
  auto choice = app->dialogs().open_folder(options);
  if (!choice) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
  if (!*choice || (*choice)->empty()) return std::optional<std::filesystem::path>{};
  const std::string& path = (*choice)->front();
  if (path.empty() || path.front() != '/')
    return core::fail(VaultFailure::host(HostRefusal::ScopeDenied));
  return std::optional<std::filesystem::path>(path);
}

// A picked folder given to `then`; none when the dialog was cancelled.
template <class Then>
auto with_picked(const wv::AppHandle& app, Then&& then) -> VaultResult<
    std::optional<typename decltype(then(std::declval<std::filesystem::path>()))::value_type>> {
  auto picked = OSTREL_TRY(pick_folder(app));
  if (!picked) return std::nullopt;
  return OSTREL_TRY(then(*picked));
}

template <class T>
VaultResult<std::optional<T>> some(VaultResult<T> result) {
  if (!result) return core::fail(std::move(result).error());
  return std::optional<T>(std::move(*result));
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The payload members a search command's arguments are read from, as one
// object, for the search decoders that read their arguments together. A
// payload that does not parse fails here.
template <class Args>
struct MembersParam {
  using value_type = core::Json;
  wv::ParamInfo info() const { return {wv::ParamInfo::Source::payload, "args", "record", false}; }
  core::Result<core::Json> decode(wv::CallContext& ctx) const {
    core::Json out = core::Json::object();
    for (const auto& key : core::field_keys<Args>()) {
      auto member = ctx.member(key);
      if (!member) return core::fail(std::move(member).error());
      if (*member) out[key] = **member;
    }
    return out;
  }
};

// A search command: the row checks the caller, the payload's members are
// decoded, the typed body runs and its answer is encoded; the error of any
// step answers its text.
template <class Args, class Decode, class Body, class Encode>
wv::CommandSpec search_command(std::string name, Decode decode, Body body, Encode encode) {
  return bridge_command_with(
      std::move(name),
      [decode, body, encode](KnowledgeVaultBridge& vaults,
                             const core::Json& args) -> core::Result<std::string> {
        auto decoded = decode(args);
        if (!decoded) return core::fail(std::move(decoded).error());
        auto answer = body(vaults, std::move(*decoded));
        if (!answer) return core::fail(answer.error().reply_text());
        return encode(*answer);
      },
      kSearchReply, MembersParam<Args>{});
}

// A search command run on `lane` rather than the pool, its answer a
// background reply: a job of megabytes waits on its way while keys come.
template <class Args, class Decode, class Body, class Encode>
wv::CommandSpec search_command_on(std::shared_ptr<wv::Executor> lane, std::string name,
                                  Decode decode, Body body, Encode encode) {
  auto spec = search_command<Args>(std::move(name), decode, body, encode);
  spec.executor = std::move(lane);
  spec.body = [inner = std::move(spec.body)](wv::CallContext& ctx) {
    // The work goes in steps, waiting after each key for its frame.
    core::GiveWayScope steps(wv::give_way_to_keys_within_budget());
    wv::CommandResult reply = inner(ctx);
    if (reply) {
      if (auto* text = std::get_if<wv::JsonText>(&*reply)) text->background = true;
    }
    return reply;
  };
  return spec;
}

core::Status<> add_search_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(search_command<retrieval::SearchArgs>(
      "knowledge_search", retrieval::decode_search_args,
      [](KnowledgeVaultBridge& vaults, const retrieval::SearchArgs& a) {
        return retrieval::knowledge_search(vaults, a);
      },
      retrieval::encode_search_answer)));
  // The page's background extraction: indexing a file's text, writing a
  // job of megabytes of bytes, saving the cache. On a lane of its own at a
  // lowered priority, one command at a time, so a key typed meanwhile
  // rarely waits for a core; the page asks for one job after another anyway.
  auto extraction = wv::make_background_lane("ostrel-extract");
  OSTREL_TRY_VOID(table.add(search_command_on<retrieval::NextExtractionArgs>(
      extraction, "knowledge_search_next_extraction", retrieval::decode_next_extraction_args,
      [](KnowledgeVaultBridge& vaults, const retrieval::NextExtractionArgs& a) {
        return retrieval::knowledge_search_next_extraction(vaults, a);
      },
      retrieval::encode_job_answer)));
  OSTREL_TRY_VOID(table.add(search_command_on<retrieval::CompleteExtractionArgs>(
      extraction, "knowledge_search_complete_extraction",
      retrieval::decode_complete_extraction_args,
      [](KnowledgeVaultBridge& vaults, retrieval::CompleteExtractionArgs a) {
        return retrieval::knowledge_search_complete_extraction(vaults, std::move(a));
      },
      retrieval::encode_bool_answer)));
  return {};
}

core::Status<> add_registry_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_list_recent_vaults",
      [](KnowledgeVaultBridge& vaults) { return vaults.list_recent(); }, kReply)));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_pick_vault",
      [](KnowledgeVaultBridge& vaults, const wv::AppHandle& app) {
        return with_picked(
            app, [&](const std::filesystem::path& root) { return vaults.register_vault(root); });
      },
      kReply, wv::app())));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_rename_recent_vault",
      [](KnowledgeVaultBridge& vaults, const std::string& recent_id, const std::string& name) {
        return vaults.rename_vault(recent_id, name);
      },
      kReply, wv::text("recentId"), wv::text("displayName"))));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_forget_vault",
      [](KnowledgeVaultBridge& vaults, const std::string& recent_id) {
        return vaults.forget(recent_id);
      },
      kReply, wv::text("recentId"))));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_resolve_home_vault",
      [](KnowledgeVaultBridge& vaults) { return vaults.home_state(); }, kReply)));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_confirm_home_vault",
      [](KnowledgeVaultBridge& vaults, const wv::AppHandle& app,
         const std::string& disposition) -> VaultResult<std::optional<reg::HomeVaultReceipt>> {
        if (disposition == "accept-proposal") return some(vaults.confirm_home(std::nullopt));
        if (disposition == "create-fresh") return some(vaults.create_fresh_home());
        if (disposition != "pick") return core::fail(VaultFailure::host(HostRefusal::Unauthorized));
        return with_picked(
            app, [&](const std::filesystem::path& root) { return vaults.confirm_home(root); });
      },
      kReply, wv::app(), wv::text("disposition"))));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_initial_vault",
      [](KnowledgeVaultBridge& vaults) { return vaults.initial_vault(); }, kReply)));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_help_center_listed",
      [](KnowledgeVaultBridge& vaults) { return vaults.help_center_listed(); },
      [](bool listed) { return wv::reply_json(listed); })));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_add_help_center",
      [](KnowledgeVaultBridge& vaults) { return vaults.add_help_center(); }, kReply)));
  return {};
}

core::Status<> add_store_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_vault_read",
      [](KnowledgeVaultBridge& vaults, const std::string& stable_id,
         const std::optional<std::string>& recent_id) {
        auto read = [&](kb::DocumentStore& s) { return s.read(stable_id); };
        // A named vault answers for itself, its not-found included.
        return recent_id ? vaults.with_store(*recent_id, read)
                         : vaults.with_store_holding(stable_id, std::nullopt, read);
      },
      kReply, wv::text("stableId"), wv::optional(wv::text("recentId")))));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_vault_write",
      [](KnowledgeVaultBridge& vaults, const std::string& stable_id,
         const std::optional<std::string>& recent_id, const std::string& text,
         const std::string& before_hash) -> VaultResult<kb::WriteOutcome> {
        if (recent_id) return vaults.write_document(*recent_id, stable_id, text, before_hash);
        return vaults.with_store_holding(stable_id, recent_id, [&](kb::DocumentStore& s) {
          return s.write(stable_id, text, before_hash);
        });
      },
      kReply, wv::text("stableId"), wv::optional(wv::text("recentId")), wv::text("text"),
      wv::text("beforeHash"))));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_vault_list",
      [](KnowledgeVaultBridge& vaults, const std::string& recent_id,
         const std::optional<std::string>& sub_path) {
        // Not held for the whole call: the folder is read and hashed outside
        // the store's lock, so the folders the window asks for together are
        // read side by side. Written from the folder read into a kept reply
        // buffer, handed back once the reply is written: no records per
        // listed file.
        return vaults.with_store_unheld(recent_id, [&](kb::DocumentStore& s) {
          return s.list_text(view(sub_path), wv::take_reply_buffer());
        });
      },
      kListingReply, wv::text("recentId"), wv::optional(wv::text("subPath")))));
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_list_move_folders",
      [](kb::DocumentStore& s, const std::optional<std::string>& sub_path,
         const std::optional<std::string>& exclude) {
        return s.list_move_folders(view(sub_path), view(exclude));
      },
      kReply, wv::optional(wv::text("subPath")), wv::optional(wv::text("excludeSubtree")))));
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_read_bytes",
      [](kb::DocumentStore& s, const std::string& stable_id) { return s.read_bytes(stable_id); },
      kReply, wv::text("stableId"))));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_vault_set_show_hidden",
      [](KnowledgeVaultBridge& vaults, const std::string& recent_id, bool show_hidden) {
        return vaults.with_store(recent_id, [&](kb::DocumentStore& s) {
          return ShowHiddenReceipt{recent_id, s.set_show_hidden(show_hidden)};
        });
      },
      kReply, wv::text("recentId"), wv::boolean("showHidden"))));
  return {};
}

}  // namespace

core::Status<> register_knowledge_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(add_registry_commands(table));
  OSTREL_TRY_VOID(add_store_commands(table));
  OSTREL_TRY_VOID(add_search_commands(table));
  return {};
}

}  // namespace ostrel::desktop::knowledge
