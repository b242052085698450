/*
 * Answers the agent host's requests for permits and for acting on a document. The two entry
 * functions find the runtime services, then choose a helper or a runtime call by the request's
 * action; every outcome is a JSON value or a short error code. The document helpers tie a request
 * to the session's present state by comparing its document, digest or fence with fresh readings,
 * since the user or the extension may change them between requests. Consent is the one action that
 * waits for the user.
 */
#include "apps/desktop/tasks/task_host_requests.hpp"

#include "apps/desktop/ports/reader_task_sources.hpp"
#include "apps/desktop/ports/tabra_runtime.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "apps/desktop/tasks/task_consents.hpp"
#include "apps/desktop/tasks/task_steps.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace wv = ostrel::webview;
using core::Json;

// The pointer refers into the request and is valid only as long as the request is. Null covers a
// request that is not an object, a missing key and a value that is not a string; an empty string
// is not null and passes.
const std::string* text_of(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

template <class T>
std::shared_ptr<T> managed(const wv::AppHandle& app) {
  // Gives null for an empty handle as well as for a missing service. The shared pointer keeps the
  // service alive for as long as the helper uses it.
  return app ? app->state().try_get<T>() : nullptr;
}

// The session still holds the document `object_ref` under the current
// activation.
core::Status<std::string> check_identity(ReaderTaskSources& reader, const std::string& object_ref,
                                         const std::string& session_id) {
  return reader.context_identity(object_ref, session_id);
}

Result<Json> permit_release_value(TabraPermits& runtime, const Json& request, HeldPermits& held) {
  const std::string* permit_id = text_of(request, "permitId");
  if (!permit_id) return code("protocol_error");
  // The runtime releases first and the id is dropped from the held permits only after that. If the
  // release fails, this returns early and the permit stays listed as held.
  OSTREL_TRY_VOID(runtime.release_tabra_permit(*permit_id));
  held.remove(*permit_id);
  return Json{{"released", true}};
}

Result<Json> source_value(const wv::AppHandle& app, TabraPermits& runtime, const Json& request) {
  const std::string* session_id = text_of(request, "sessionId");
  const std::string* object_ref = text_of(request, "objectRef");
  if (!session_id || !object_ref || !valid_tabra_session(*session_id))
    return code("protocol_error");
  auto reader = managed<ReaderTaskSources>(app);
  if (!reader) return code("source_unavailable");
  OSTREL_TRY_VOID(check_identity(*reader, *object_ref, *session_id));
  const std::string fence = OSTREL_TRY(runtime.authorize_tabra_fence());
  const TabraSourceSnapshot source = OSTREL_TRY(reader->tabra_source_snapshot(*session_id));
  // The snapshot is a later call than the identity check, so the session may have moved to another
  // document in between; the document is therefore compared once more.
  if (source.document_id != *object_ref) return code("source_stale");
  return Json{{"fence", fence}, {"source", source.to_json()}};
}

// Digest and fence as the request names them, checked before the user is
// asked and again after the answer, which may come much later.
core::Status<std::string> consent_still_holds(ReaderTaskSources& reader, TabraPermits& runtime,
                                              const std::string& session_id,
                                              const std::string& object_ref,
                                              const std::string& digest, const std::string& fence) {
  OSTREL_TRY_VOID(check_identity(reader, object_ref, session_id));
  const TabraSourceSnapshot source = OSTREL_TRY(reader.tabra_source_snapshot(session_id));
  // The same document may have been edited since the host read it; the user's consent is for the
  // content with this digest and no other.
  if (source.content_digest != digest) return code("tabra_capability_changed");
  const std::string now = OSTREL_TRY(runtime.authorize_tabra_fence());
  // The fence is asked for anew and compared. If the host asked under one fence and the runtime
  // gives another after the answer, the consent is refused although the user approved.
  if (now != fence) return code("tabra_capability_changed");
  return {};
}

Result<Json> consent_value(const wv::AppHandle& app, TabraPermits& runtime, const Json& request,
                           std::chrono::milliseconds wait) {
  const std::string* session_id = text_of(request, "sessionId");
  const std::string* object_ref = text_of(request, "objectRef");
  const std::string* digest = text_of(request, "sourceDigest");
  const std::string* fence = text_of(request, "fence");
  const std::string* invocation = text_of(request, "invocationId");
  // The null tests come first because the two form checks dereference the pointers.
  if (!session_id || !object_ref || !digest || !fence || !invocation || !tabra_uuid(*invocation) ||
      !valid_tabra_session(*session_id))
    return code("protocol_error");
  auto reader = managed<ReaderTaskSources>(app);
  if (!reader) return code("source_unavailable");
  // Failing here spares the user a question about a document or fence that is already out of date.
  OSTREL_TRY_VOID(consent_still_holds(*reader, runtime, *session_id, *object_ref, *digest, *fence));
  auto consents = managed<TaskConsents>(app);
  if (!consents) return code("tabra_consent_unavailable");
  const PdfSession session = OSTREL_TRY(reader->session_snapshot(*session_id));
  Json description{{"invocationId", *invocation},
                   {"objectRef", *object_ref},
                   {"sessionId", *session_id},
                   {"sourceDigest", *digest},
                   {"title", core::utf8_lossy(session.path.filename().string())}};
  std::weak_ptr<wv::Application> weak = app;
  const auto outcome = consents->ask(std::move(description), wait, [weak](const Json& shown) {
    auto held = weak.lock();
    // False when the application is gone or the event could not be sent; the ask then ends at once
    // as unavailable and does not wait for an answer to a question nobody saw.
    return held && held->emit_to("main", "tabra:consent", core::OrderedJson(shown)).has_value();
  });
  switch (outcome) {
    // Approval alone does not grant anything yet: the check after the switch still has to pass.
    case ConsentOutcome::approved: break;
    case ConsentOutcome::declined: return code("tabra_consent_declined");
    case ConsentOutcome::timed_out: return code("tabra_consent_timeout");
    case ConsentOutcome::unavailable: return code("tabra_consent_unavailable");
  }
  OSTREL_TRY_VOID(consent_still_holds(*reader, runtime, *session_id, *object_ref, *digest, *fence));
  return Json{{"approved", true}};
}

Result<Json> final_value(const wv::AppHandle& app, TabraAgentGrants& runtime, const Json& request,
                         const HostIdentity& host) {
  const std::string* scope_ref = text_of(request, "scopeRef");
  const std::string* handle = text_of(request, "opaqueHandle");
  if (!scope_ref || !handle) return code("protocol_error");
  // The runtime decides first, so a refused grant is answered before the session and source fields
  // are read.
  const Json authorized =
      OSTREL_TRY(runtime.final_tabra_agent(host.principal, *scope_ref, *handle));
  const std::string* session_id = text_of(request, "sessionId");
  const std::string* object_ref = text_of(request, "objectRef");
  const std::string* digest = text_of(request, "sourceDigest");
  if (!session_id || !object_ref || !digest) return code("protocol_error");
  auto reader = managed<ReaderTaskSources>(app);
  if (!reader) return code("source_unavailable");
  OSTREL_TRY_VOID(check_identity(*reader, *object_ref, *session_id));
  const TabraSourceSnapshot source = OSTREL_TRY(reader->tabra_source_snapshot(*session_id));
  if (source.content_digest != *digest) return code("tabra_capability_changed");
  // Stays null when the runtime's value is not an object or has no "authorization" entry, so the
  // reply has that key in either case.
  Json authorization = nullptr;
  if (authorized.is_object())
    if (auto it = authorized.find("authorization"); it != authorized.end()) authorization = *it;
  return Json{{"allowed", true}, {"authorization", authorization}};
}

}  // namespace

Result<Json> serve_tabra_permit(const wv::AppHandle& app, const Json& request, HeldPermits& held) {
  const std::string* request_id = text_of(request, "requestId");
  if (!request_id || !tabra_uuid(*request_id)) return code("protocol_error");
  auto runtime = managed<TabraPermits>(app);
  if (!runtime) return code("tabra_capability_unavailable");
  const std::string* action = text_of(request, "action");
  if (action && *action == "acquire") {
    const std::string* fence = text_of(request, "fence");
    // A fence of exactly kPermitFenceLimit bytes still passes; a longer one is refused before the
    // runtime sees it.
    if (!fence || fence->size() > kPermitFenceLimit) return code("protocol_error");
    const std::string permit_id = OSTREL_TRY(runtime->acquire_tabra_permit(*fence));
    // The permit already exists in the runtime at this point, so when it cannot be listed as held
    // it has to be given back here.
    if (!held.add(permit_id)) {
      // The host's output ended: nobody would ever release it.
      (void)runtime->release_tabra_permit(permit_id);
      return code("host_unavailable");
    }
    return Json{{"permitId", permit_id}};
  }
  if (action && *action == "release") return permit_release_value(*runtime, request, held);
  return code("protocol_error");
}

Result<Json> serve_tabra_agent(const wv::AppHandle& app, const Json& request,
                               const HostIdentity& host, std::chrono::milliseconds consent_wait) {
  const std::string* action = text_of(request, "action");
  if (!action) return code("protocol_error");
  auto runtime = managed<TabraAgentGrants>(app);
  auto permits = managed<TabraPermits>(app);
  // Both services are required whatever the action, so even "issue", which uses only the grants,
  // fails without the permits.
  if (!runtime || !permits) return code("tabra_capability_unavailable");
  auto host_link = managed<AgentHostExchange>(app);
  if (!host_link || !host_link->host_present()) return code("host_unavailable");
  // The principal comes from the host identity passed in by the caller and is not read from a
  // request field; the same holds for the other grant calls.
  if (*action == "issue") return runtime->issue_tabra_agent(host.principal, request);
  if (*action == "snapshot") {
    const std::string* scope_ref = text_of(request, "scopeRef");
    if (!scope_ref) return code("protocol_error");
    return runtime->tabra_agent_snapshot(host.principal, *scope_ref);
  }
  // Both conversion actions share one runtime call: "conversionIssue" is passed on as "issue" and
  // "conversionFinal" as "final". This is the only call that also gets the host's generation.
  if (*action == "conversionIssue" || *action == "conversionFinal")
    return runtime->conversion_agent(host.principal, host.generation,
                                     *action == "conversionIssue" ? "issue" : "final", request);
  if (*action == "source") return source_value(app, *permits, request);
  // Blocks this thread until the user answers or the consent wait has passed.
  if (*action == "consent") return consent_value(app, *permits, request, consent_wait);
  if (*action == "finalAuthorize") return final_value(app, *runtime, request, host);
  return code("protocol_error");
}

}  // namespace ostrel::desktop::tasks
