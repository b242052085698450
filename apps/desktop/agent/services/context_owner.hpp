#pragma once
// Context owner requests: the agent host names a context source that the UI
// published to it, and the desktop, as that source's owner, checks that it is
// still the one published (before and after the work), then reads or
// enumerates it through the subsystem that holds it. Vault documents,
// folders and whole vaults are served, and the tables and records of the
// dataset surface ("worktable"), the reader's documents and the feed
// articles of the feed surface.
// The host learns only "source_stale" or "source_unavailable" of a failure.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/ports/context_sources.hpp"
#include "apps/desktop/ports/vault_documents.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::agent {

struct ContextOwners {
  // The current activation of a surface ("scope_denied" for an unknown one).
  std::function<Result<std::string>(std::string_view surface)> activation;
  std::shared_ptr<VaultDocuments> vaults;
  std::shared_ptr<DatasetContext> datasets;
  std::shared_ptr<FeedContext> feeds;
  // The document id of a task session that holds the vault document
  // (session id, recentId, stableId).
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>
      tabra_identity;
  std::shared_ptr<ReaderAgentSources> reader;
};

// The surface's current activation when the source still stands.
Result<std::string> check_context_source(const ContextOwners& owners, const Json& publication,
                                         const std::optional<std::string>& expected);
Result<Json> context_owner_request(const ContextOwners& owners, const Json& request,
                                   const std::string& generation);
// The text an agent reads of a feed article: "# title", the body, the link.
std::string feed_article_text(const Json& article);
inline constexpr std::size_t kFeedTextMaxBytes = 1'048'576;

// Two document-task source snapshots name the same content.
bool same_tabra_source(const Json& a, const Json& b);

// The owners of the program's managed state: the open vaults, and the
// activations of the extension runtime ("knowledge" is embedded).
ContextOwners program_context_owners(webview::Application& app);

// The owner-request service of the bridge, over the program's managed state.
HostService context_owner_service(const std::weak_ptr<webview::Application>& app);

}  // namespace ostrel::desktop::agent
