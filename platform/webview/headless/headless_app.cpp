/*
 * Runs an application in memory: a list of views stands in for windows, and calls on the app are
 * answered from the spec's hooks or kept for later inspection. build() creates the configured
 * windows and then runs setup. After that, invoke() and request() copy the view they need under
 * mutex_ and hand the work to the IPC code, the asset hook or a registered scheme. Observers and
 * spec hooks are called with mutex_ released, so they may call back into the app. Services keeps
 * its dialog, clipboard and opener records under a mutex of its own.
 */
#include "platform/webview/headless/headless_app.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/webview/ipc_wire.hpp"

namespace ostrel::webview {
namespace {

std::string no_webview_text(std::string_view label) {
  return fmt::format("no webview labelled `{}`", label);
}

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The http://<scheme>.localhost form of a custom scheme.
  if (scheme == "http") {
    std::string_view rest = uri.substr(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      // The colon in the stop set cuts off a port, so "foo.localhost:80" still ends in
      // ".localhost". The 10 below is the length of that suffix.
      std::string_view host = rest.substr(0, rest.find_first_of("/?#:"));
      if (host.ends_with(".localhost")) return std::string(host.substr(0, host.size() - 10));
    }
  }
  return scheme;
}

}  // namespace

// Scripted dialogs and recorded clipboard and opener calls.
class HeadlessApp::Services final : public DialogService, public Clipboard, public Opener {
 public:
  core::Result<DialogChoice> open_file(const FileDialogOptions& options) override {
    return answer(DialogKind::open_file, options);
  }
  core::Result<DialogChoice> open_folder(const FileDialogOptions& options) override {
    return answer(DialogKind::open_folder, options);
  }
  core::Result<DialogChoice> save_file(const FileDialogOptions& options) override {
    return answer(DialogKind::save_file, options);
  }

  core::Status<> write_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    clipboard_.push_back({ClipboardWrite::Kind::text, text, {}});
    return {};
  }
  core::Status<> write_html(const std::string& html, const std::string& alt_text) override {
    std::lock_guard lock(mutex_);
    // The alternative text goes into the text field, so a reader finds plain text there for both
    // kinds of write.
    clipboard_.push_back({ClipboardWrite::Kind::html, alt_text, html});
    return {};
  }

  core::Status<> open_url(const std::string& url) override {
    return record(OpenerCall::Kind::open_url, url);
  }
  core::Status<> open_path(const std::string& path) override {
    return record(OpenerCall::Kind::open_path, path);
  }
  core::Status<> reveal_path(const std::string& path) override {
    return record(OpenerCall::Kind::reveal_path, path);
  }

  void queue(DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<DialogCall> dialog_calls() const {
    std::lock_guard lock(mutex_);
    return dialog_calls_;
  }
  std::vector<ClipboardWrite> clipboard_writes() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<OpenerCall> opener_calls() const {
    std::lock_guard lock(mutex_);
    return opener_;
  }

 private:
  // Shared by the three dialog kinds: they draw on one queue, first in first out, so answers must
  // be queued in the order the dialogs will open, whatever their kind.
  core::Result<DialogChoice> answer(DialogKind kind, const FileDialogOptions& options) {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is checked, so a dialog that fails for want of an answer still
    // shows up in dialog_calls().
    dialog_calls_.push_back({kind, options});
    if (answers_.empty()) return core::fail(std::string(kNoScriptedAnswerText));
    DialogAnswer next = std::move(answers_.front());
    answers_.pop_front();
    if (auto* paths = std::get_if<std::vector<std::string>>(&next)) {
      return DialogChoice(std::move(*paths));
    }
    if (auto* error = std::get_if<DialogError>(&next)) return core::fail(error->message);
    // What remains is DialogCancelled, told to the caller as a choice holding nothing.
    return DialogChoice();
  }

  core::Status<> record(OpenerCall::Kind kind, const std::string& target) {
    std::lock_guard lock(mutex_);
    opener_.push_back({kind, target});
    return {};
  }

  // Guards the four containers below. The getters return copies, so a caller can go through them
  // while other threads add more.
  mutable std::mutex mutex_;
  std::deque<DialogAnswer> answers_;
  std::vector<DialogCall> dialog_calls_;
  std::vector<ClipboardWrite> clipboard_;
  std::vector<OpenerCall> opener_;
};

HeadlessApp::HeadlessApp(AppSpec spec)
    : spec_(std::move(spec)), services_(std::make_unique<Services>()) {
  // state() dereferences this pointer unchecked, so a spec without a registry gets an empty one
  // here.
  if (!spec_.state) spec_.state = std::make_shared<StateRegistry>();
}

// Defined here because unique_ptr needs the complete Services type to delete it, and the header
// just declares that class.
HeadlessApp::~HeadlessApp() = default;

core::Result<std::shared_ptr<HeadlessApp>> HeadlessApp::build(AppSpec spec,
                                                              DeferredRelease release) {
  // The constructor is private, so make_shared could not reach it; a custom deleter is wanted as
  // well. The deleter holds its own reference to the collector, whose mutex therefore outlives the
  // app.
  auto* made = new HeadlessApp(std::move(spec));
  std::shared_ptr<HeadlessApp> app(made, [collector = made->collector_](HeadlessApp* last) {
    {
      std::lock_guard lock(collector->mutex);
      if (collector->waiting) {
        // destroy_here is waiting: park the pointer for it instead of deleting, which moves the
        // destructor to the waiting thread. With nobody waiting, the thread that dropped the last
        // reference deletes the app itself.
        collector->orphan = last;
        collector->released.notify_all();
        return;
      }
    }
    delete last;
  });
  // Installed before setup runs, so a wait on the state made during setup already finds it. The
  // hook captures the deferred start and not the app, so a registry that outlives the app holds no
  // pointer to it.
  if (release == DeferredRelease::by_driver)
    app->state().set_wait_hook([deferred = app->deferred_] { deferred->release(); });
  for (const auto& window : app->spec_.windows) {
    // The first failure ends the build. Returning drops the local reference, which destroys the
    // app unless something else still holds it.
    auto created = app->create_window(window);
    if (!created) return core::fail(std::move(created).error());
  }
  if (app->spec_.setup) {
    auto setup = app->spec_.setup(app);
    if (!setup) return core::fail(std::move(setup).error());
  }
  // Reached after setup has succeeded; on an error return the deferred work is not released here.
  if (release == DeferredRelease::after_setup) app->deferred_->release();
  return app;
}

bool HeadlessApp::destroy_here(std::shared_ptr<HeadlessApp> app, std::chrono::milliseconds bound) {
  if (!app) return true;
  // A separate reference, because the app's own collector_ member goes away with the app while the
  // mutex is still in use below.
  const std::shared_ptr<Collector> collector = app->collector_;
  {
    std::lock_guard lock(collector->mutex);
    // Must be set before the reset below: if this is the last reference, the deleter runs inside
    // reset() and has to see the flag to park the pointer. The lock is let go first, since the
    // deleter takes the same mutex.
    collector->waiting = true;
  }
  app.reset();
  std::unique_lock lock(collector->mutex);
  const bool released =
      collector->released.wait_for(lock, bound, [&] { return collector->orphan != nullptr; });
  // Cleared under the lock. After a timeout, a later last holder sees false and deletes the app
  // itself, so the pointer is not parked where nobody would collect it.
  collector->waiting = false;
  if (!released) return false;
  HeadlessApp* last = std::exchange(collector->orphan, nullptr);
  // The destructor may take long or run arbitrary code, so it runs without the collector's mutex.
  lock.unlock();
  delete last;
  return true;
}

// The pointer leads into views_ and holds just while mutex_ is held: adding or erasing a view can
// move the elements. Callers copy what they need before unlocking.
const HeadlessApp::View* HeadlessApp::find_view(std::string_view label) const {
  auto it = std::find_if(views_.begin(), views_.end(),
                         [&](const View& v) { return v.info.label == label; });
  return it == views_.end() ? nullptr : &*it;
}

std::optional<WebviewInfo> HeadlessApp::webview(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const View* view = find_view(label);
  if (!view) return std::nullopt;
  return view->info;
}

std::vector<WebviewInfo> HeadlessApp::webviews() const {
  std::lock_guard lock(mutex_);
  std::vector<WebviewInfo> out;
  for (const auto& view : views_) out.push_back(view.info);
  return out;
}

std::optional<std::string> HeadlessApp::current_url(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const View* view = find_view(label);
  if (!view) return std::nullopt;
  return view->url;
}

core::Status<> HeadlessApp::emit(std::string_view event, const core::OrderedJson& payload) {
  RecordedEvent recorded{std::string(event), "", payload};
  std::function<void(const RecordedEvent&)> observer;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
    // Copied so that it can run after the lock is released. An observer that calls events() would
    // otherwise lock the same non-recursive mutex twice.
    observer = observer_;
  }
  if (observer) observer(recorded);
  return {};
}

core::Status<> HeadlessApp::emit_to(std::string_view label, std::string_view event,
                                    const core::OrderedJson& payload) {
  RecordedEvent recorded{std::string(event), std::string(label), payload};
  std::function<void(const RecordedEvent&)> observer;
  {
    std::lock_guard lock(mutex_);
    // An unknown label fails before anything is recorded, and the observer is not called.
    if (!find_view(label)) return core::fail(no_webview_text(label));
    events_.push_back(recorded);
    observer = observer_;
  }
  if (observer) observer(recorded);
  return {};
}

core::Status<> HeadlessApp::window_request(std::string_view label, WindowRequest request) {
  std::lock_guard lock(mutex_);
  const View* view = find_view(label);
  // The view must carry its window's own label. A child webview "side" in window "main" is refused
  // here, although find_view knows it.
  if (!view || view->info.window_label != label) {
    return core::fail(fmt::format("no window labelled `{}`", label));
  }
  window_requests_.push_back({std::string(label), request});
  return {};
}

core::Status<> HeadlessApp::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (config.label.empty()) return core::fail("a window needs a label");
  // Labels are unique over all webviews, child webviews included, since lookups go by label alone.
  if (find_view(config.label)) {
    return core::fail(fmt::format("a webview labelled `{}` already exists", config.label));
  }
  // Ensures one slash between origin and path: "index.html" and "/index.html" give the same URL.
  std::string entry = config.entry.starts_with('/') ? config.entry : "/" + config.entry;
  std::string url = std::string(kAppOrigin) + entry;
  std::string origin = origin_of(url);
  views_.push_back({WebviewInfo{config.label, config.label, WebviewKind::webview_window},
                    std::move(url), std::move(origin)});
  return {};
}

core::Status<> HeadlessApp::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto before = views_.size();
  // Matches on the window label, so child webviews go together with their window. An unchanged
  // count means no such window existed.
  std::erase_if(views_, [&](const View& v) { return v.info.window_label == label; });
  if (views_.size() == before) return core::fail(fmt::format("no window labelled `{}`", label));
  return {};
}

DialogService& HeadlessApp::dialogs() { return *services_; }
Clipboard& HeadlessApp::clipboard() { return *services_; }
Opener& HeadlessApp::opener() { return *services_; }

void HeadlessApp::abandon_startup(std::string error) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mutex_);
    // The first error wins; later calls change nothing and notify nobody.
    if (abandoned_) return;
    abandoned_ = error;
    // Taken out rather than copied, so the observer is called at most once and what it captured is
    // let go afterwards.
    observer = std::exchange(abandon_observer_, nullptr);
  }
  if (observer) observer(error);
}

void HeadlessApp::set_abandon_observer(std::function<void(const std::string&)> observer) {
  std::optional<std::string> abandoned;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same mutex that abandon_startup holds while it stores the error. Either
    // the observer is stored in time to be called there, or the error is already visible here; it
    // cannot fall between the two.
    if (!abandoned_) {
      abandon_observer_ = std::move(observer);
      return;
    }
    abandoned = abandoned_;
  }
  if (observer) observer(*abandoned);
}

std::optional<std::string> HeadlessApp::abandoned_startup() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void HeadlessApp::invoke(std::string_view label, std::string command, Payload payload,
                         std::function<void(InvokeReply)> on_reply) {
  std::optional<WebviewInfo> info;
  std::string origin;
  {
    std::lock_guard lock(mutex_);
    if (const View* found = find_view(label)) {
      // Copies, so the invocation keeps its caller and origin even if the window is closed or
      // navigated while the command runs.
      info = found->info;
      origin = found->origin;
    }
  }
  Resolver resolver(std::move(on_reply));
  if (!info) {
    resolver.reject(no_webview_text(label));
    return;
  }
  Invocation invocation{std::move(command), std::move(payload), std::move(*info),
                        std::move(origin),  shared_from_this(), std::move(resolver)};
  deliver_invocation(spec_.invoke, std::move(invocation));
}

std::future<InvokeReply> HeadlessApp::invoke(std::string_view label, std::string command,
                                             Payload payload) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<InvokeReply>>();
  auto future = promise->get_future();
  invoke(label, std::move(command), std::move(payload),
         [promise](InvokeReply reply) { promise->set_value(std::move(reply)); });
  return future;
}

InvokeReply HeadlessApp::invoke_wait(std::string_view label, std::string command,
                                     std::string args_json) {
  // Blocks the calling thread until the reply, so it must not be used on a thread the command
  // needs in order to finish.
  return invoke(label, std::move(command), JsonPayload{std::move(args_json)}).get();
}

void HeadlessApp::request(SchemeRequest request, std::function<void(SchemeResponse)> on_response) {
  SchemeResponder responder(std::move(on_response));
  std::optional<View> view;
  {
    std::lock_guard lock(mutex_);
    if (const View* found = find_view(request.webview_label)) view = *found;
  }
  if (!view) {
    responder.respond(simple_response(404, "text/plain", {}));
    return;
  }
  // Worked out before the request is moved into a handler. The order below matters: the IPC scheme
  // and the app's own scheme are matched first, so a registration under either name is not
  // reached.
  const std::string scheme = scheme_of(request.uri);
  if (scheme == kIpcScheme) {
    serve_ipc_request(std::move(request), std::move(responder), view->info, view->origin,
                      shared_from_this(), spec_.invoke);
    return;
  }
  if (scheme == kAppScheme) {
    if (!spec_.assets) {
      responder.respond(simple_response(404, "text/plain", {}));
      return;
    }
    AssetResponse asset = spec_.assets(AssetRequest{request.method, uri_path(request.uri)});
    responder.respond(
        SchemeResponse{asset.status, std::move(asset.headers), std::move(asset.body)});
    return;
  }
  for (const auto& registration : spec_.schemes) {
    // The first registration with this scheme and a callable handler wins; one with an empty
    // handler is passed over.
    if (registration.scheme == scheme && registration.handler) {
      registration.handler(std::move(request), std::move(responder));
      return;
    }
  }
  responder.respond(simple_response(404, "text/plain", {}));
}

SchemeResponse HeadlessApp::request_wait(SchemeRequest request) {
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto future = promise->get_future();
  this->request(std::move(request),
                [promise](SchemeResponse response) { promise->set_value(std::move(response)); });
  return future.get();
}

bool HeadlessApp::navigate(std::string_view label, std::string_view url) {
  auto info = webview(label);
  if (!info) return false;
  // The guard runs unlocked and sees the view as it was before the move. No guard means every URL
  // is allowed.
  if (spec_.allow_navigation && !spec_.allow_navigation(*info, url)) return false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(views_.begin(), views_.end(),
                           [&](const View& v) { return v.info.label == label; });
    // Searched again because the window may have been closed while the guard ran.
    if (it == views_.end()) return false;
    it->url = std::string(url);
    // Has to change together with the URL: invoke() takes the stored origin, and IPC is granted or
    // refused by it.
    it->origin = origin_of(url);
  }
  page_loaded(*info);
  return true;
}

bool HeadlessApp::reload(std::string_view label) {
  auto info = webview(label);
  if (!info) return false;
  // The navigation guard is not asked, as the URL stays the same.
  page_loaded(*info);
  return true;
}

void HeadlessApp::page_loaded(const WebviewInfo& info) {
  // Handlers run in the order of the spec, on the calling thread, and each gets a reference that
  // keeps the app alive during its call.
  for (const auto& handler : spec_.page_loaded) handler(shared_from_this(), info);
}

void HeadlessApp::second_launch(std::vector<std::string> argv, std::optional<std::string> cwd) {
  if (spec_.second_launch) spec_.second_launch(shared_from_this(), std::move(argv), std::move(cwd));
}

void HeadlessApp::open_files(std::vector<std::string> uris) {
  if (spec_.open_files) spec_.open_files(shared_from_this(), std::move(uris));
}

void HeadlessApp::window_event(std::string_view label, const WindowEvent& event) {
  auto info = webview(label);
  // An event for an unknown label is dropped silently.
  if (info && spec_.window_event) spec_.window_event(shared_from_this(), *info, event);
}

void HeadlessApp::add_webview(WebviewInfo info, std::string url) {
  std::lock_guard lock(mutex_);
  // A label already in use leaves the existing view as it is, with no error to the caller.
  if (find_view(info.label)) return;
  // Must come before the URL is moved into the new view.
  std::string origin = origin_of(url);
  views_.push_back({std::move(info), std::move(url), std::move(origin)});
}

void HeadlessApp::set_event_observer(std::function<void(const RecordedEvent&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void HeadlessApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void HeadlessApp::queue_dialog_answer(DialogAnswer answer) { services_->queue(std::move(answer)); }
std::vector<DialogCall> HeadlessApp::dialog_calls() const { return services_->dialog_calls(); }
std::vector<ClipboardWrite> HeadlessApp::clipboard_writes() const {
  return services_->clipboard_writes();
}
std::vector<OpenerCall> HeadlessApp::opener_calls() const { return services_->opener_calls(); }
std::vector<WindowRequestCall> HeadlessApp::window_requests() const {
  std::lock_guard lock(mutex_);
  return window_requests_;
}

}  // namespace ostrel::webview
