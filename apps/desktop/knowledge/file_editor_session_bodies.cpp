// Open, acknowledge, read and close of a file-editor session, and the three
// recovery-snapshot bodies that work on an open session.
#include "apps/desktop/knowledge/file_editor_bodies.hpp"

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"
#include "contexts/knowledge-base/versions/file_editor_recovery.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fe = file_editors;
namespace recovery = kb::versions;

template <class T>
EditorResult<T> denied() {
  return core::fail(fe::denied());
}

// A vault result whose value is itself a body result, flattened.
template <class T>
EditorResult<T> flatten(VaultResult<EditorResult<T>> ran) {
  // The outer failure comes from the vault call and is turned into text here; a failure of the
  // body passes through unchanged.
  if (!ran) return core::fail(fe::failure_text(ran.error()));
  return std::move(*ran);
}

// Gives null for a non-object, a missing key or a value that is not a string. The pointer leads
// into object, which must stay alive and unchanged while it is in use.
const core::Json* text_member(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// The members `prefix` wrote, then "contentHash" and "document", the
// document streamed in.
std::string content_reply(std::string prefix, const kb::VaultBinaryContent& document) {
  core::JsonTextSink sink(prefix);
  // The last argument marks the first member, which takes no comma. A read passes "{" and gets
  // none; an open passes a prefix that ends with the tupleDigest string, so a comma is needed.
  core::json_key(sink, "contentHash", prefix.ends_with('{'));
  sink.string(fe::hash(document.bytes));
  core::json_key(sink, "document");
  sink.raw(document.to_json_text());
  sink.raw("}");
  return prefix;
}

// The resource key: the content hash of the canonical text of
// [vault instance id, document id].
EditorResult<std::string> resource_key(kb::DocumentStore& store, std::string_view stable_id) {
  // The vault instance id keeps equal document ids in two vaults apart.
  auto text =
      core::canonical_json(core::Json::array({store.vault_instance_id(), std::string(stable_id)}));
  if (!text) return denied<std::string>();
  return fe::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                text->size()));
}

// Counts an open in flight for its vault until released.
class OpeningPlaceholder {
 public:
  OpeningPlaceholder(FileEditorSessions& sessions, std::string recent_id)
      : sessions_(sessions), recent_id_(std::move(recent_id)) {}
  // A copy would lower the same count a second time on destruction.
  OpeningPlaceholder(const OpeningPlaceholder&) = delete;
  OpeningPlaceholder& operator=(const OpeningPlaceholder&) = delete;
  bool place() {
    auto held = sessions_.map.lock();
    if (!held) return false;
    ++(*held)->opening[recent_id_];
    placed_ = true;
    return true;
  }
  // Called with the map held (or on the way out).
  void release(SessionMap& map) {
    // A second call does nothing, so a release by hand followed by the destructor lowers the count
    // once. With two opens in flight the count goes from 2 to 1 and the entry stays; the next
    // release brings it to 0 and erases it.
    if (!placed_) return;
    placed_ = false;
    auto it = map.opening.find(recent_id_);
    if (it != map.opening.end() && --it->second <= 0) map.opening.erase(it);
  }
  // Covers the early returns of an open. It takes the map lock itself, whereas release expects the
  // caller to hold it.
  ~OpeningPlaceholder() {
    if (!placed_) return;
    if (auto held = sessions_.map.lock()) release(**held);
  }

 private:
  FileEditorSessions& sessions_;
  std::string recent_id_;
  bool placed_ = false;
};

enum class Gate { read, write };

// The session gate of the recovery commands: the session, locked, open and
// acknowledged (and registered for writing where the command writes),
// then fn(session, store) under its vault's store lock.
template <class T, class Fn>
EditorResult<T> with_recovery_gate(OpenVaults& vaults, const std::string& session_ref, Gate gate,
                                   Fn&& fn) {
  auto shared = OSTREL_TRY(fe::session(vaults.file_editor_sessions(), session_ref));
  auto held = shared->lock();
  if (!held) return denied<T>();
  const NativeFileEditor& session = **held;
  if (session.closed || !session.acknowledged) return denied<T>();
  if (gate == Gate::write && !session.writable()) return denied<T>();
  // The session lock spans the store call, so a close cannot mark the session closed while fn
  // runs.
  return flatten<T>(vaults.with_store(session.recent_id, [&](kb::DocumentStore& store) {
    return EditorResult<T>(fn(session, store));
  }));
}

// Preserve and read both answer in this shape, so a change here alters both commands.
core::OrderedJson receipt_json(const recovery::FileEditorRecoveryReceipt& receipt) {
  core::OrderedJson state;
  state["version"] = receipt.state.version;
  state["editorId"] = receipt.state.editor_id;
  state["baseHash"] = receipt.state.base_hash;
  state["snapshot"] = receipt.state.snapshot;
  core::OrderedJson out;
  out["recoveryRef"] = receipt.recovery_ref;
  out["state"] = std::move(state);
  return out;
}

}  // namespace

// Checks that the document belongs to the named editor, registers it with the runtime owner,
// stores the session under the owner's scopeRef, and answers with that ref and the document. The
// opening count spans the time from before the owner is asked until the session is in the map.
EditorResult<std::string> open_file_editor(OpenVaults& vaults, const FileEditorRuntime& runtime,
                                           const FileEditorOpen& input) {
  if ((input.access != "read" && input.access != "readWrite") || input.model_id.empty() ||
      input.model_id.size() > kModelIdLimit) {
    return denied<std::string>();
  }
  auto& sessions = vaults.file_editor_sessions();
  return flatten<std::string>(vaults.with_store_holding(
      input.stable_id, input.recent_id, [&](kb::DocumentStore& store) -> EditorResult<std::string> {
        // One read serves the editor check, the hash and the document in the reply, so the hash
        // matches the bytes that are sent.
        auto document = store.read_bytes(input.stable_id);
        if (!document) return core::fail(fe::store_error(document.error()));
        const auto editor = kb::file_editors::managed_editor(document->rel_path);
        if (!editor || *editor != input.editor_id) return denied<std::string>();
        const auto key = OSTREL_TRY(resource_key(store, input.stable_id));
        // Placed before the owner is asked, and kept as a local so that each later early return
        // releases it on the way out.
        OpeningPlaceholder placeholder(sessions, input.recent_id);
        if (!placeholder.place()) return denied<std::string>();
        core::Json request{
            {"access", input.access},
            {"contributionId", "ostrel." + input.editor_id + ".file-editor"},
            {"modelId", input.model_id},
            {"nativeOwner", {{"recentId", input.recent_id}, {"stableId", input.stable_id}}},
            {"resourceKey", key}};
        auto reply = runtime.owner("open", request);
        if (!reply) return core::fail(std::move(reply).error());
        const core::Json* scope_ref = text_member(*reply, "scopeRef");
        const core::Json* tuple = text_member(*reply, "tupleDigest");
        // scopeRef becomes both the map key and the sessionRef the caller uses afterwards, so no
        // session can be made without it.
        if (!scope_ref || !tuple) return denied<std::string>();
        const std::string ref = scope_ref->get<std::string>();
        // The reply is copied, not moved, because tuple still points into it when the prefix is
        // written below.
        auto session = std::make_shared<core::Guarded<NativeFileEditor>>(NativeFileEditor{
            input.recent_id, input.stable_id, input.editor_id, sessions.now(), *reply});
        {
          auto held = sessions.map.lock();
          if (!held) return denied<std::string>();
          (*held)->by_ref[ref] = std::move(session);
          // Released under the same map lock that added the session, so whoever takes the lock
          // next finds the count or the session, with no gap between them.
          placeholder.release(**held);
        }
        std::string prefix;
        core::JsonCheckedTextSink sink(prefix);
        sink.raw("{");
        core::json_key(sink, "sessionRef", true);
        sink.string(ref);
        core::json_key(sink, "tupleDigest");
        sink.string(tuple->get<std::string>());
        if (!sink.ok()) return denied<std::string>();
        return content_reply(std::move(prefix), *document);
      }));
}

// Must happen within the window after the open; save, read and the recovery commands refuse a
// session that is not acknowledged.
EditorResult<std::monostate> acknowledge_file_editor(OpenVaults& vaults,
                                                     const std::string& session_ref) {
  auto& sessions = vaults.file_editor_sessions();
  auto shared = OSTREL_TRY(fe::session(sessions, session_ref));
  auto held = shared->lock();
  if (!held) return denied<std::monostate>();
  NativeFileEditor& session = **held;
  if (session.closed) return denied<std::monostate>();
  // A repeat succeeds for as long as the session is open, since the window applies to the first
  // acknowledgement.
  if (!session.acknowledged) {
    // The cast drops fractions, so a wait of 1.9 seconds counts as 1. A wait that reaches the
    // window is refused.
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(sessions.now() - session.opened_at);
    if (waited >= kAcknowledgeWindow) return denied<std::monostate>();
    session.acknowledged = true;
  }
  return std::monostate{};
}

EditorResult<std::string> read_file_editor(OpenVaults& vaults, const std::string& session_ref) {
  auto shared = OSTREL_TRY(fe::session(vaults.file_editor_sessions(), session_ref));
  auto held = shared->lock();
  if (!held) return denied<std::string>();
  const NativeFileEditor& session = **held;
  if (session.closed || !session.acknowledged) return denied<std::string>();
  return flatten<std::string>(vaults.with_store_holding(
      session.stable_id, session.recent_id,
      [&](kb::DocumentStore& store) -> EditorResult<std::string> {
        auto document = store.read_bytes(session.stable_id);
        if (!document) return core::fail(fe::store_error(document.error()));
        // Tested again because the document's path may have changed since the open.
        const auto editor = kb::file_editors::managed_editor(document->rel_path);
        if (!editor || *editor != session.editor_id) return denied<std::string>();
        return content_reply("{", *document);
      }));
}

// The owner is asked first, then the session is marked closed, then it leaves the map. If the
// owner fails, the session stays open and in the map, so the close can be repeated.
EditorResult<std::monostate> close_file_editor(OpenVaults& vaults, const FileEditorRuntime& runtime,
                                               const std::string& session_ref) {
  auto& sessions = vaults.file_editor_sessions();
  // The pointer is copied out and the map unlocked before the session is locked; waiting for a
  // busy session with the map held would hold up lookups of other sessions.
  SharedSession shared;
  {
    auto held = sessions.map.lock();
    if (!held) return denied<std::monostate>();
    auto it = (*held)->by_ref.find(session_ref);
    if (it != (*held)->by_ref.end()) shared = it->second;
  }
  const core::Json request{{"scopeRef", session_ref}};
  // A ref that is not in the map is still passed to the owner, whose answer decides the result.
  if (!shared) {
    auto closed = runtime.owner("close", request);
    if (!closed) return core::fail(std::move(closed).error());
    return std::monostate{};
  }
  auto held = shared->lock();
  if (!held) return denied<std::monostate>();
  // A second close that waited for the lock ends here with success and does not ask the owner
  // again.
  if ((*held)->closed) return std::monostate{};
  auto closed = runtime.owner("close", request);
  if (!closed) return core::fail(std::move(closed).error());
  (*held)->closed = true;
  // The map is locked while the session is held, so code that holds the map must not wait for a
  // session lock.
  auto map = sessions.map.lock();
  if (!map) return denied<std::monostate>();
  auto it = (*map)->by_ref.find(session_ref);
  // The entry goes only if it still holds this very session; an open may have put another one
  // under the same ref in the meantime.
  if (it != (*map)->by_ref.end() && it->second == shared) (*map)->by_ref.erase(it);
  return std::monostate{};
}

EditorResult<core::OrderedJson> preserve_file_editor_recovery(OpenVaults& vaults,
                                                              const std::string& session_ref,
                                                              const std::string& base_hash,
                                                              const std::string& snapshot) {
  return with_recovery_gate<core::OrderedJson>(
      vaults, session_ref, Gate::write,
      [&](const NativeFileEditor& session,
          kb::DocumentStore& store) -> EditorResult<core::OrderedJson> {
        // The editor id comes from the session, so a caller cannot file a snapshot under another
        // editor.
        recovery::FileEditorRecovery record{1, session.editor_id, base_hash, snapshot};
        auto receipt = store.preserve_file_editor_recovery(session.stable_id, record);
        if (!receipt) return core::fail(fe::store_error(receipt.error()));
        return receipt_json(*receipt);
      });
}

EditorResult<core::OrderedJson> read_file_editor_recovery(OpenVaults& vaults,
                                                          const std::string& session_ref) {
  return with_recovery_gate<core::OrderedJson>(
      vaults, session_ref, Gate::read,
      [&](const NativeFileEditor& session,
          kb::DocumentStore& store) -> EditorResult<core::OrderedJson> {
        auto receipt = store.read_file_editor_recovery(session.stable_id, session.editor_id);
        if (!receipt) return core::fail(fe::store_error(receipt.error()));
        // Having no snapshot is a success with JSON null, which sets it apart from a store
        // failure.
        if (!*receipt) return core::OrderedJson(nullptr);
        return receipt_json(**receipt);
      });
}

EditorResult<std::monostate> dismiss_file_editor_recovery(OpenVaults& vaults,
                                                          const std::string& session_ref,
                                                          const std::string& recovery_ref) {
  return with_recovery_gate<std::monostate>(
      vaults, session_ref, Gate::write,
      [&](const NativeFileEditor& session,
          kb::DocumentStore& store) -> EditorResult<std::monostate> {
        // Dismissal goes by document, editor and recovery_ref, while the read finds its snapshot
        // without a ref.
        auto dismissed =
            store.dismiss_file_editor_recovery(session.stable_id, session.editor_id, recovery_ref);
        if (!dismissed) return core::fail(fe::store_error(dismissed.error()));
        return std::monostate{};
      });
}

}  // namespace ostrel::desktop::knowledge
