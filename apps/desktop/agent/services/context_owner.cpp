/*
 * Answers the agent host's requests about a published context source by routing each to the
 * subsystem that owns the data. A request enters through context_owner_service, which gathers the
 * owners from the application state, and context_owner_request then runs check_context_source,
 * run_operation and check_context_source again. The first check yields the surface's activation,
 * and the second must find the same one. That first check also proves that surface, rootRef,
 * objectRef and kind are strings, so the operation helpers dereference them untested and must not
 * be called before it. An owner that is absent is a null pointer or empty function and ends in
 * "source_unavailable".
 */
#include "apps/desktop/agent/services/context_owner.hpp"

#include "apps/desktop/agent/protocol_values.hpp"
#include "apps/desktop/ports/agent_runtime.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::agent {
namespace {

std::unexpected<std::string> failure(const char* code) { return core::fail(std::string(code)); }

// Returns a pointer into `value` itself, so the JSON must outlive it; do not pass a temporary. A
// non-object, a missing member and a member that is not a string all give null.
const std::string* text_of(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool vault_surface(const std::string& surface) {
  return surface == "knowledge" || surface == "note";
}

// Takes the name by value to fold it in place. Only ASCII letters are folded, which is enough for
// the suffixes used here: "Plan.DOCX" ends with ".docx".
bool lower_ends_with(std::string name, std::string_view suffix) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.ends_with(suffix);
}

Result<Json> dataset_operation(const ContextOwners& owners, const std::string& operation,
                               const Json& publication, const Json& object) {
  if (!owners.datasets) return failure("source_unavailable");
  const std::string& root = *text_of(publication, "rootRef");
  const std::string& object_ref = *text_of(publication, "objectRef");
  const std::string& kind = *text_of(publication, "kind");
  // For a table the operation name goes through unexamined and context_scope decides what it
  // accepts. A record can only be read, and needs the parentRef it belongs to.
  if (kind == "table") return owners.datasets->context_scope(root, object_ref, operation, object);
  if (kind == "record" && operation == "read") {
    const std::string* parent = text_of(publication, "parentRef");
    if (!parent) return failure("scope_denied");
    return owners.datasets->context_record(root, *parent, object_ref);
  }
  return failure("scope_denied");
}

// A vault document for a document task: lent to the run named by `runId`,
// or, without one, confirmed as held by the task session in `parentRef`.
Result<Json> tabra_operation(const ContextOwners& owners, const std::string& surface,
                             const std::string& kind, const Json& publication, const Json& object,
                             const std::string& generation) {
  if (surface != "knowledge" || kind != "document") return failure("scope_denied");
  const std::string& root = *text_of(publication, "rootRef");
  const std::string& object_ref = *text_of(publication, "objectRef");
  // The mere presence of runId selects the lending branch. A runId of 5 is therefore a
  // "protocol_error" and does not fall through to the session check below.
  if (object.is_object() && object.contains("runId")) {
    const std::string* run = text_of(object, "runId");
    const std::string* digest = text_of(object, "sourceDigest");
    if (!run || !digest) return failure("protocol_error");
    if (!owners.reader) return failure("source_unavailable");
    // The objectRef sent back is the document id that the reader returns with the session, not the
    // objectRef of the publication.
    auto [session, document] = OSTREL_TRY(owners.reader->acquire_agent_vault_source(
        generation, *run, owners.vaults, root, object_ref, *digest));
    return Json{{"objectRef", document}, {"sessionId", session}};
  }
  // Without a run the publication must name its task session, and that same session id is echoed
  // once tabra_identity has confirmed the document.
  const std::string* parent = text_of(publication, "parentRef");
  if (!parent) return failure("scope_denied");
  if (!owners.tabra_identity) return failure("source_unavailable");
  auto identity = OSTREL_TRY(owners.tabra_identity(*parent, root, object_ref));
  return Json{{"objectRef", identity}, {"sessionId", *parent}};
}

// Returns a copy, with null standing for a missing member or a non-object, so calls can be nested
// without testing each level.
Json member_or_null(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? Json(nullptr) : *it;
}

// JSON equality without numeric coercion: a revision "3" is not 3.
bool same_value(const Json& a, const Json& b) {
  // Compares the serialized text. A value that cannot be serialized equals nothing, not even
  // itself.
  auto x = core::dump_compact(a), y = core::dump_compact(b);
  return x && y && *x == *y;
}

Result<Json> feed_article(const ContextOwners& owners, const std::string& object_ref) {
  if (!owners.feeds) return failure("source_unavailable");
  return owners.feeds->read_context(object_ref);
}

Result<Json> feed_operation(const ContextOwners& owners, const std::string& operation,
                            const Json& publication) {
  const std::string& object_ref = *text_of(publication, "objectRef");
  const std::string& kind = *text_of(publication, "kind");
  // Metadata is given for selections as well as documents, since kind is not tested here. A title
  // "Rust news" becomes "Rust news.txt", and an article without a title "Feed.txt".
  if (operation == "metadata") {
    auto article = OSTREL_TRY(feed_article(owners, object_ref));
    const std::string* title = text_of(article, "title");
    return Json{{"name", (title ? *title : std::string("Feed")) + ".txt"},
                {"revision", member_or_null(article, "revision")},
                {"sourceId", member_or_null(article, "sourceId")}};
  }
  if (operation == "read" && kind == "document") {
    auto article = OSTREL_TRY(feed_article(owners, object_ref));
    std::string text = feed_article_text(article);
    // The limit covers the composed text with its heading and source line, not just the article
    // body. Text of exactly 1,048,576 bytes still passes; longer text is refused rather than cut,
    // which is why "complete" can be a constant.
    if (text.size() > kFeedTextMaxBytes) return failure("source_text_unavailable");
    return Json{{"text", std::move(text)},
                {"complete", true},
                {"revision", member_or_null(article, "revision")}};
  }
  return failure("scope_denied");
}

// The first is compared as a whole rootRef and unlocks revisions and lending; the second is a
// prefix, with more text allowed after it.
constexpr std::string_view kReaderLocal = "reader-local";
constexpr std::string_view kAgentPreview = "agent-preview:";

Result<Json> reader_operation(ReaderAgentSources& reader, const std::string& operation,
                              const Json& publication, const Json& object,
                              const std::string& generation) {
  const std::string& root = *text_of(publication, "rootRef");
  const std::string& object_ref = *text_of(publication, "objectRef");
  const std::string& kind = *text_of(publication, "kind");
  if (operation == "metadata") {
    auto name = OSTREL_TRY(reader.context_file_name(object_ref));
    Json out{{"name", name}};
    // Documents under other roots, agent previews among them, get a name but no revision.
    if (root == kReaderLocal && kind == "document")
      out["revision"] = OSTREL_TRY(reader.context_revision(object_ref));
    return out;
  }
  if (operation == "read" && kind == "document") return reader.context_document(object_ref);
  if (operation == "tabra" && root == kReaderLocal && kind == "document") {
    // Both the run and the digest of the content the host expects are required before a session is
    // acquired for this generation.
    const std::string* run = text_of(object, "runId");
    const std::string* digest = text_of(object, "sourceDigest");
    if (!run || !digest) return failure("protocol_error");
    auto session = OSTREL_TRY(reader.acquire_agent_source(generation, *run, object_ref, *digest));
    return Json{{"objectRef", object_ref}, {"sessionId", session}};
  }
  return failure("scope_denied");
}

core::Status<> check_reader_source(ReaderAgentSources& reader, const Json& publication,
                                   const std::optional<std::string>& expected) {
  const std::string& root = *text_of(publication, "rootRef");
  const std::string& object_ref = *text_of(publication, "objectRef");
  const std::string& kind = *text_of(publication, "kind");
  // A preview root is judged by the form of its publication alone; the reader is not asked about
  // it.
  if (root.starts_with(kAgentPreview)) {
    if (!protocol::agent_preview_publication(publication)) return failure("scope_denied");
    return {};
  }
  const std::string* origin = text_of(publication, "origin");
  // With an expected activation, a document or an explicitly chosen source only has to have a file
  // name the reader can still give. The repeated check in context_owner_request always passes one,
  // so a document takes this path there even if its first check went through context_identity
  // below.
  if (expected && (kind == "document" || (origin && *origin == "explicit"))) {
    OSTREL_TRY_VOID(reader.context_file_name(object_ref));
    return {};
  }
  // What remains must name its parent, and the reader confirms that the object belongs to it.
  const std::string* parent = text_of(publication, "parentRef");
  if (!parent) return failure("scope_denied");
  return reader.context_identity(object_ref, *parent);
}

Result<Json> run_operation(const ContextOwners& owners, const std::string& operation,
                           const Json& publication, const Json& object,
                           const std::string& activation, const std::string& generation) {
  const std::string& surface = *text_of(publication, "surface");
  const std::string& root = *text_of(publication, "rootRef");
  const std::string& object_ref = *text_of(publication, "objectRef");
  const std::string& kind = *text_of(publication, "kind");
  // The check made before this call is the whole of the work, so there is nothing to return. This
  // and "restore" are answered ahead of the routing by surface and so work alike for all of them.
  if (operation == "validate") return Json(nullptr);
  if (operation == "restore") return Json{{"activation", activation}};
  if (surface == "worktable") return dataset_operation(owners, operation, publication, object);
  if (surface == "feed") return feed_operation(owners, operation, publication);
  if (surface == "reader") {
    if (!owners.reader) return failure("source_unavailable");
    return reader_operation(*owners.reader, operation, publication, object, generation);
  }
  if (!vault_surface(surface)) return failure("source_unavailable");
  if (!owners.vaults) return failure("source_unavailable");
  auto& vaults = *owners.vaults;
  if (operation == "directory") {
    if (surface != "knowledge" || kind != "vault") return failure("scope_denied");
    // The root is passed as both root and object, so it is the vault itself that is confirmed
    // before its path on disk is given out.
    OSTREL_TRY_VOID(vaults.context_identity(root, root, "vault"));
    auto directory = vaults.vault_root(root);
    if (!directory) return failure("source_unavailable");
    return Json{{"root", directory->string()}};
  }
  if (operation == "tabra")
    return tabra_operation(owners, surface, kind, publication, object, generation);
  // On the vault surfaces a selection gets metadata only: it is neither a document nor a folder,
  // so a "read" of it ends in "scope_denied".
  const bool document = kind == "document";
  if (operation == "metadata") {
    auto name = OSTREL_TRY(vaults.context_file_name(root, object_ref));
    Json out{{"name", name}};
    // A draft has no version on disk yet.
    if (surface == "knowledge" && document && !object_ref.starts_with("draft:") &&
        (lower_ends_with(name, ".docx") || lower_ends_with(name, ".md"))) {
      // So "Plan.DOCX" in the knowledge surface carries a revision, while "scan.pdf", or the same
      // file in the note surface, carries only its name.
      out["revision"] = OSTREL_TRY(vaults.context_revision(root, object_ref));
    }
    return out;
  }
  if (operation == "read" && document) return vaults.context_document(root, object_ref);
  if (kind == "folder" || kind == "vault") {
    // A folder limits the scope to its own objectRef; a vault passes no folder, meaning the whole
    // root. Any operation not handled above, such as "read" on a folder, is left to context_scope.
    const std::optional<std::string> folder =
        kind == "folder" ? std::optional<std::string>(object_ref) : std::nullopt;
    return vaults.context_scope(root, operation, object, folder);
  }
  return failure("scope_denied");
}

}  // namespace

Result<std::string> check_context_source(const ContextOwners& owners, const Json& publication,
                                         const std::optional<std::string>& expected) {
  if (!protocol::context_publication(publication)) return failure("protocol_error");
  const std::string* surface = text_of(publication, "surface");
  const std::string* root = text_of(publication, "rootRef");
  const std::string* object = text_of(publication, "objectRef");
  const std::string* kind = text_of(publication, "kind");
  // The helpers that dereference text_of without a test depend on this line. Dropping one of the
  // four here would let them dereference null.
  if (!surface || !root || !object || !kind) return failure("protocol_error");
  if (!owners.activation) return failure("source_unavailable");
  auto activation = OSTREL_TRY(owners.activation(*surface));
  // Without an expected activation the current one is accepted as it is and returned, so that the
  // caller can hold later checks to it.
  if (expected && *expected != activation) return failure("scope_denied");
  if (vault_surface(*surface)) {
    if (!owners.vaults) return failure("source_unavailable");
    // A selection has no identity of its own in the vault, so it is checked as the document its
    // objectRef names.
    OSTREL_TRY_VOID(
        owners.vaults->context_identity(*root, *object, *kind == "selection" ? "document" : *kind));
    return activation;
  }
  if (*surface == "worktable") {
    if (!owners.datasets) return failure("source_unavailable");
    // parentRef is optional here: its absence is passed on as nullopt, and the dataset subsystem
    // judges it together with the kind.
    const std::string* parent = text_of(publication, "parentRef");
    OSTREL_TRY_VOID(owners.datasets->context_identity(
        *root, *object, parent ? std::optional<std::string_view>(*parent) : std::nullopt, *kind));
    return activation;
  }
  if (*surface == "feed") {
    if (*root != "feed-local" || (*kind != "selection" && *kind != "document"))
      return failure("scope_denied");
    // Fetching the article doubles as the proof that it still exists, for documents too, although
    // only a selection goes on to use it.
    auto article = OSTREL_TRY(feed_article(owners, *object));
    // A selection is tied to the revision it was made from: sourceVersion 3 against revision 4 is
    // "source_stale". If both are missing, both read as null and match.
    if (*kind == "selection" &&
        !same_value(member_or_null(member_or_null(publication, "selection"), "sourceVersion"),
                    member_or_null(article, "revision")))
      return failure("source_stale");
    return activation;
  }
  if (*surface == "reader") {
    if (!owners.reader) return failure("source_unavailable");
    OSTREL_TRY_VOID(check_reader_source(*owners.reader, publication, expected));
    return activation;
  }
  return failure("scope_denied");
}

Result<Json> context_owner_request(const ContextOwners& owners, const Json& request,
                                   const std::string& generation) {
  const std::string* named = text_of(request, "operation");
  // An operation that is absent or not a string counts as "validate", so a bare publication is
  // simply checked.
  const std::string operation = named ? *named : "validate";
  // Has to be a named variable that outlives `object`, because `object` is a reference bound
  // either to it or into the request.
  const Json empty = Json::object();
  const Json& object =
      request.is_object() && request.contains("object") ? request["object"] : empty;
  // Handled before the publication is looked at, since a release names only a run. With no reader
  // there is nothing held, and the release still reports success.
  if (operation == "releaseTabra") {
    const std::string* run = text_of(object, "runId");
    if (!run || !core::parse_uuid(*run)) return failure("protocol_error");
    if (owners.reader) OSTREL_TRY_VOID(owners.reader->release_agent_sources(generation, *run));
    return Json{{"released", true}};
  }
  const Json publication =
      request.is_object() && request.contains("publication") ? request["publication"] : Json();
  std::optional<std::string> expected;
  // A restore ignores any activation in the request and expects the surface's current one, which
  // it then returns. That lets a source published under an earlier activation be taken up again if
  // it still passes the check.
  if (operation == "restore") {
    const std::string* surface = text_of(publication, "surface");
    if (!surface) return failure("scope_denied");
    if (!owners.activation) return failure("source_unavailable");
    expected = OSTREL_TRY(owners.activation(*surface));
  } else if (const std::string* activation = text_of(request, "activation")) {
    expected = *activation;
  }
  // The result pins the activation for the second check, even when the request named none. If the
  // activation changes while the operation runs, the finished result is dropped.
  auto first = OSTREL_TRY(check_context_source(owners, publication, expected));
  if (!text_of(publication, "rootRef") || !text_of(publication, "objectRef"))
    return failure("scope_denied");
  auto result = run_operation(owners, operation, publication, object, first, generation);
  // A failed operation reports its own error; the second check is made only when there is a result
  // to withhold.
  if (!result) return result;
  // A source that changed while the operation ran yields nothing.
  OSTREL_TRY_VOID(check_context_source(owners, publication, first));
  return result;
}

std::string feed_article_text(const Json& article) {
  const std::string* title = text_of(article, "title");
  const std::string* content = text_of(article, "content");
  const std::string* summary = text_of(article, "summary");
  const std::string* url = text_of(article, "url");
  std::string body;
  // Trimming serves only the test for blank content; the body keeps its white space. A blank or
  // missing content falls back to the summary. Title "A", summary "B" and url "u" give "# A", "B"
  // and "Source: u", separated by blank lines.
  if (content && !core::trim_white_space(*content).empty()) {
    body = *content;
  } else if (summary) {
    body = *summary;
  }
  return "# " + (title ? *title : std::string()) + "\n\n" + body +
         "\n\nSource: " + (url ? *url : std::string());
}

bool same_tabra_source(const Json& a, const Json& b) {
  for (const char* key : {"documentId", "revisionHint", "contentDigest"}) {
    // A key missing on either side means different, even if it is missing on both. Members other
    // than these three are ignored.
    if (!a.is_object() || !b.is_object() || !a.contains(key) || !b.contains(key)) return false;
    if (a[key] != b[key]) return false;
  }
  return true;
}

ContextOwners program_context_owners(webview::Application& app) {
  // try_get leaves a subsystem that is not registered as null, and requests that need it then fail
  // one by one while the others keep working.
  ContextOwners owners;
  owners.vaults = app.state().try_get<VaultDocuments>();
  owners.datasets = app.state().try_get<DatasetContext>();
  owners.feeds = app.state().try_get<FeedContext>();
  owners.reader = app.state().try_get<ReaderAgentSources>();
  auto vesko = app.state().try_get<AgentRuntime>();
  // The callback holds its own reference to the reader, so it stays valid apart from `owners`.
  // tabra_operation passes the publication's rootRef as recent_id and its objectRef as stable_id.
  if (auto reader = app.state().try_get<ReaderAgentSources>())
    owners.tabra_identity = [reader](const std::string& session, const std::string& recent_id,
                                     const std::string& stable_id) {
      return reader->vault_tabra_identity(session, recent_id, stable_id);
    };
  owners.activation = [vesko](std::string_view surface) -> Result<std::string> {
    // Answered before the runtime is tested, so knowledge sources work without it; "note" and the
    // other surfaces need the runtime.
    if (surface == "knowledge") return std::string("knowledge-embedded/v1");
    if (!vesko) return failure("source_unavailable");
    return vesko->context_activation(surface);
  };
  return owners;
}

HostService context_owner_service(const std::weak_ptr<webview::Application>& app) {
  return [app](const Json& request, const HostIdentity& host) -> Result<Json> {
    // The service holds the application weakly and so does not keep it alive; a request that
    // arrives after its end fails. The owners are gathered anew for each request, and the
    // generation comes from the host identity, not from the request's JSON.
    auto held = app.lock();
    if (!held) return failure("source_unavailable");
    return context_owner_request(program_context_owners(*held), request, host.generation);
  };
}

}  // namespace ostrel::desktop::agent
