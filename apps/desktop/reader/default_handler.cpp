/*
 * Tells the UI whether the program is the default application for a catalogue type, changes that
 * on request, and manages the prompt that offers the change. Keys are looked up in the catalogue,
 * and `inspect` turns registry answers into the status on which `set`, `prepare` and `acknowledge`
 * decide. Two pieces of state are shared between calls: the `setting_` flag, which admits one
 * change at a time, and the locked `prompt_`, which holds one prompt lease. `prepare` has to issue
 * a lease before `acknowledge` can match its id; what was shown or decided goes to the reader's
 * store.
 */
#include "apps/desktop/reader/default_handler.hpp"

#include <future>
#include <thread>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;
namespace dh = reader::default_handler;
using wv::CommandMode;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kForbidden = "reader_window_forbidden";
constexpr std::string_view kUnsupported = "default_handler_type_unsupported";
constexpr std::string_view kUnavailable = "default_handler_unavailable";
// Answered in two cases: another change is still running, or this one has outlasted the wait.
constexpr std::string_view kPending = "default_handler_pending";
constexpr std::string_view kDeclined = "default_handler_declined";

// Broad types whose default would change far more than the reader's files.
constexpr std::string_view kBroadTypes[] = {"public.data", "public.text", "public.image"};

// An unknown key becomes an error here, so callers may dereference a successful result without a
// null test.
core::Result<const dh::HandlerType*> catalogue_type(std::string_view key) {
  const dh::HandlerType* type = dh::handler_type(key);
  if (!type) return code(kUnsupported);
  return type;
}

}  // namespace

core::OrderedJson HandlerStatus::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["platform"] = "linux";
  out["canSet"] = can_set;
  out["defaultStatus"] = default_status;
  return out;
}

// The UI hands `promptId` back to `acknowledge`; the intent id stays in the lease and is not sent.
core::OrderedJson PromptOffer::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["promptId"] = prompt_id;
  out["typeKey"] = type_key;
  return out;
}

// `set_wait` limits how long `set` waits for an answer, not how long the change itself may take.
DefaultHandler::DefaultHandler(std::shared_ptr<DefaultAppRegistry> registry,
                               std::chrono::milliseconds set_wait)
    : registry_(std::move(registry)), set_wait_(set_wait) {}

// Gives the MIME type to use with the registry, or none when the type cannot be handled as a
// whole. If a type lists "md" and "markdown" and the system is certain of text/markdown for the
// first only, the whole type is refused.
std::optional<std::string> DefaultHandler::resolve_type(const dh::HandlerType& type) {
  if (!type.content_type) return std::nullopt;
  for (std::string_view broad : kBroadTypes)
    if (*type.content_type == broad) return std::nullopt;
  const auto mime = mime_type_of_identifier(*type.content_type);
  if (!mime) return std::nullopt;
  // Every extension of the type must be this very type to the system, or
  // setting it would not reach the files the user means.
  for (const auto& extension : type.extensions) {
    // Extensions are expected without a dot: "md" becomes the made-up name "file.md".
    const auto guessed = registry_->certain_type_of_name("file." + extension);
    if (!guessed || *guessed != *mime) return std::nullopt;
  }
  // Still needed after the loop: a type that lists no extensions passes the loop without the
  // system having been asked about it.
  if (!registry_->knows_type(*mime)) return std::nullopt;
  return std::string(*mime);
}

HandlerStatus DefaultHandler::inspect(const dh::HandlerType& type) {
  HandlerStatus status;
  const auto own = registry_->own_application();
  const auto mime = resolve_type(type);
  if (!mime) return status;
  const auto current = registry_->default_application(*mime);
  // Both ids must be known to compare them. If the program is not installed or the type has no
  // default application, neither word is assigned.
  if (own && current) status.default_status = *current == *own ? "self" : "other";
  // This is true for "self" as well as "other", so callers that want to offer a change also test
  // for "other".
  status.can_set = own.has_value() && status.default_status != "unknown";
  return status;
}

core::Result<HandlerStatus> DefaultHandler::status(std::string_view type_key) {
  const dh::HandlerType* type = OSTREL_TRY(catalogue_type(type_key));
  return inspect(*type);
}

core::Result<HandlerStatus> DefaultHandler::set(std::string_view type_key) {
  const dh::HandlerType* type = OSTREL_TRY(catalogue_type(type_key));
  const HandlerStatus before = inspect(*type);
  // Being the default already is a success, answered without starting a thread or touching the
  // registry's setting.
  if (before.default_status == "self") return before;
  if (!before.can_set) return code(kUnavailable);
  // The exchange tests and claims the flag in one step: of two simultaneous calls one reads false
  // and goes on, the other reads true and is told the change is pending. The flag is not tied to a
  // type, so a change for one type holds back the others too.
  if (setting_->exchange(true)) return code(kPending);

  // Resolved again because `inspect` returns only a status, and the system's answers may have
  // changed since. From here each path that starts no thread must clear the flag, or later calls
  // would keep answering pending.
  const auto mime = resolve_type(*type);
  if (!mime) {
    setting_->store(false);
    return code(kDeclined);
  }
  // The change runs on a thread of its own: the system may take longer
  // than this call waits, and it clears `setting` whenever it completes.
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  // The system's answer is not waited for past `set_wait_`: the thread
  // belongs to the process's owner, which joins it once the system answers.
  if (!core::ThreadOwner::process().start(
          [registry = registry_, setting = setting_, done, mime = *mime] {
            const bool ok = registry->make_own_default(mime).has_value();
            // Cleared before the promise is fulfilled: a caller woken by the answer can start
            // another change at once without meeting its own flag.
            setting->store(false);
            done->set_value(ok);
          })) {
    // With no thread running, nobody else would clear the flag.
    setting_->store(false);
    return code(kUnavailable);
  }
  // A timeout does not cancel the change. The thread keeps running and may still succeed, and
  // until it finishes further calls that need a change are answered as pending.
  if (answer.wait_for(set_wait_) != std::future_status::ready) return code(kPending);
  if (!answer.get()) return code(kDeclined);
  // The registry is asked again, so the reply shows what the system now reports instead of
  // presuming the result.
  return inspect(*type);
}

core::Result<std::optional<PromptOffer>> DefaultHandler::prepare(
    reader::KnowledgeReaderStore& store, std::string_view intent_id) {
  const auto key = OSTREL_TRY(store.default_handler_type(intent_id));
  // An intent without a handler type is an ordinary case: it yields an empty offer, not an error.
  if (!key) return std::optional<PromptOffer>();
  const HandlerStatus current = OSTREL_TRY(status(*key));
  // An offer makes sense only while another application is the default and can be replaced; the
  // store's eligibility is asked after that.
  if (!current.can_set || current.default_status != "other") return std::optional<PromptOffer>();
  if (!OSTREL_TRY(store.default_handler_eligible(intent_id))) return std::optional<PromptOffer>();
  auto lease = prompt_.lock();
  if (!lease) return code(kUnavailable);
  auto& held = **lease;
  // Preparing the same intent again returns the prompt id already issued. A different intent
  // replaces the lease, and the earlier prompt id then no longer matches in `acknowledge`.
  if (!held || held->intent_id != intent_id)
    held = PromptLease{random_uuid_v4(), std::string(intent_id), *key};
  return std::optional<PromptOffer>(PromptOffer{held->prompt_id, held->type_key});
}

// Works in three steps so that the lease lock is not held during the registry queries: match the
// prompt and copy its type, check the status, then match again and take the intent.
core::Result<bool> DefaultHandler::acknowledge(reader::KnowledgeReaderStore& store,
                                               std::string_view prompt_id) {
  std::string type_key;
  {
    auto lease = prompt_.lock();
    if (!lease) return code(kUnavailable);
    if (!**lease || (**lease)->prompt_id != prompt_id) return false;
    type_key = (**lease)->type_key;
  }
  const HandlerStatus current = OSTREL_TRY(status(type_key));
  // The default may have changed since the offer was made; the prompt then does not count as
  // shown.
  if (!current.can_set || current.default_status != "other") return false;
  std::string intent_id;
  {
    auto lease = prompt_.lock();
    if (!lease) return code(kUnavailable);
    // `prepare` can replace the lease while the lock is released. Without this second match, the
    // old prompt id could be recorded with another prompt's intent.
    if (!**lease || (**lease)->prompt_id != prompt_id) return false;
    intent_id = (**lease)->intent_id;
  }
  // The store serializes its own work; the lease lock is not held across it.
  auto shown = store.default_handler_shown(prompt_id, intent_id);
  // Only the code of the store's error is passed on. The lease stays in place, so repeating the
  // call with the same id reaches the store again.
  if (!shown) return core::fail(std::move(shown).error().code);
  return *shown;
}

// Needs neither a lease nor a registry answer: a decision is accepted for any key in the
// catalogue.
core::Status<> DefaultHandler::decide(reader::KnowledgeReaderStore& store,
                                      std::string_view type_key, dh::PromptDecision decision) {
  const dh::HandlerType* type = OSTREL_TRY(catalogue_type(type_key));
  return store.default_handler_decision(*type, decision);
}

namespace {

using Handler = std::shared_ptr<DefaultHandler>;
using Bridge = std::shared_ptr<ReaderBridge>;

auto handler_param() { return wv::state<DefaultHandler>("DefaultHandler"); }
auto bridge_param() { return wv::state<ReaderBridge>("ReaderBridge"); }

wv::CommandResult status_reply(core::Result<HandlerStatus> status) {
  if (!status) return wv::reply_failure(std::move(status).error());
  return wv::reply_json(status->to_json());
}

// Runs while the parameters are read, so the handler receives a decision that is already one of
// the enum's values.
core::Result<dh::PromptDecision> read_decision(const core::Json& value) {
  if (!value.is_string()) return core::fail(std::string("invalid type: expected a string"));
  auto decision = dh::decision_from_text(value.get<std::string>());
  if (!decision)
    return core::fail(
        std::string("unknown variant, expected one of `dismiss`, `remind-later`, `never`"));
  return *decision;
}

}  // namespace

// The handler is put under management before the commands that look it up are added. The first add
// that fails ends the installation with its error.
core::Status<> install_default_handler(Installation& installation) {
  installation.spec.state->manage(
      std::make_shared<DefaultHandler>(make_system_default_app_registry()));
  auto& table = installation.commands;
  OSTREL_TRY_VOID(table.add(wv::command(
      "reader_default_handler_status", CommandMode::async,
      wv::params(wv::window(), handler_param(), wv::text("typeKey")),
      [](const wv::WebviewInfo& caller, Handler handler, std::string key) -> wv::CommandResult {
        if (caller.label != kMainWindow) return wv::reply_failure(std::string(kForbidden));
        // Turns an exception into an ordinary failure reply, so the UI still gets an answer.
        try {
          return status_reply(handler->status(key));
        } catch (...) {
          return wv::reply_failure(std::string(kUnavailable));
        }
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "reader_default_handler_set", CommandMode::async,
      wv::params(wv::window(), handler_param(), wv::text("typeKey")),
      [](const wv::WebviewInfo& caller, Handler handler, std::string key) -> wv::CommandResult {
        if (caller.label != kMainWindow) return wv::reply_failure(std::string(kForbidden));
        try {
          // This call can block for as long as `set_wait_`; the command is registered as async.
          return status_reply(handler->set(key));
        } catch (...) {
          return wv::reply_failure(std::string(kUnavailable));
        }
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("reader_default_handler_prepare", CommandMode::async,
                  wv::params(wv::window(), handler_param(), bridge_param(), wv::text("intentId")),
                  [](const wv::WebviewInfo& caller, Handler handler, Bridge bridge,
                     std::string intent_id) -> wv::CommandResult {
                    if (caller.label != kMainWindow)
                      return wv::reply_failure(std::string(kForbidden));
                    try {
                      auto offer = handler->prepare(bridge->store(), intent_id);
                      if (!offer) return wv::reply_failure(std::move(offer).error());
                      // Null tells the UI there is nothing to prompt for, as distinct from a
                      // failure.
                      if (!*offer) return wv::reply_null();
                      return wv::reply_json((*offer)->to_json());
                    } catch (...) {
                      return wv::reply_failure(std::string(kUnavailable));
                    }
                  })));
  OSTREL_TRY_VOID(table.add(
      wv::command("reader_default_handler_acknowledge", CommandMode::async,
                  wv::params(wv::window(), handler_param(), bridge_param(), wv::text("promptId")),
                  [](const wv::WebviewInfo& caller, Handler handler, Bridge bridge,
                     std::string prompt_id) -> wv::CommandResult {
                    if (caller.label != kMainWindow)
                      return wv::reply_failure(std::string(kForbidden));
                    try {
                      auto shown = handler->acknowledge(bridge->store(), prompt_id);
                      if (!shown) return wv::reply_failure(std::move(shown).error());
                      // False is a normal reply here, given for instance when the prompt has been
                      // replaced or the program has become the default.
                      return wv::reply_json(core::OrderedJson(*shown));
                    } catch (...) {
                      return wv::reply_failure(std::string(kUnavailable));
                    }
                  })));
  // Registered as sync, unlike the other four: it looks up the catalogue and calls the store,
  // without asking the system's registry.
  return table.add(
      wv::command("reader_default_handler_decide", CommandMode::sync,
                  wv::params(wv::window(), handler_param(), bridge_param(), wv::text("typeKey"),
                             wv::record<dh::PromptDecision>("decision", read_decision)),
                  [](const wv::WebviewInfo& caller, Handler handler, Bridge bridge, std::string key,
                     dh::PromptDecision decision) -> wv::CommandResult {
                    if (caller.label != kMainWindow)
                      return wv::reply_failure(std::string(kForbidden));
                    auto decided = handler->decide(bridge->store(), key, decision);
                    if (!decided) return wv::reply_failure(std::move(decided).error());
                    return wv::reply_null();
                  }));
}

}  // namespace ostrel::desktop
