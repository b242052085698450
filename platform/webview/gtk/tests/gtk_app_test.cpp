// The backend end to end in a real GTK application with WebKit pages.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/json.hpp"
#include "platform/webview/gtk/gtk_backend.hpp"
#include "platform/webview/gtk/gtk_services.hpp"
#include "platform/webview/gtk/main_loop.hpp"
#include "platform/webview/gtk/tests/gtk_test_support.hpp"
#include "platform/webview/ipc.hpp"

namespace ostrel::webview::gtk {
namespace {

using core::OrderedJson;
using namespace testing;

// The policy carries a hash of exactly this text, so index_html has to place it between the script
// tags unchanged; one added space would block it.
constexpr std::string_view kAllowedInline = "window.inlineAllowed = true;";
constexpr std::string_view kBlockedInline = "window.inlineBlocked = true;";

// The app page: two inline scripts (only the first one's hash is in the
// policy) and a module that walks through the invoke forms, an event and
// refused navigations, reporting through test commands.
constexpr std::string_view kAppModule = R"JS(
const B = window.__OSTREL__;
const out = { hasBridge: !!B, origin: location.origin,
              inlineAllowed: window.inlineAllowed === true,
              inlineBlocked: window.inlineBlocked === true };
out.echo = await B.invoke("test_echo", { value: { a: [1, "x", null], t: "\u00e9" } });
const buf = await B.invoke("test_bytes");
out.isBuffer = buf instanceof ArrayBuffer;
out.bytes = Array.from(new Uint8Array(buf));
try { await B.invoke("test_fail", {}); out.fail = "resolved"; } catch (e) { out.fail = e; }
try { await B.invoke("no_such_cmd", {}); out.missing = "resolved"; } catch (e) { out.missing = e; }
out.upload = await B.invoke("test_upload", new Uint8Array([0, 255, 7]));
out.async = await B.invoke("test_async", { n: 5 });
try { await B.invoke("test_dropped", {}); out.dropped = "resolved"; } catch (e) { out.dropped = e; }
const got = new Promise((resolve) => {
  const unlisten = B.listen("test:ping", (e) => { unlisten(); resolve(e); });
});
const gotAll = new Promise((resolve) => B.listen("test:all", (e) => resolve(e.payload)));
await B.invoke("test_emit", {});
out.event = await got;
out.eventAll = await gotAll;
await B.invoke("report", out);
const pause = () => new Promise((r) => setTimeout(r, 150));
location.href = "file:///etc/hosts";
await pause();
location.href = "FILE:///etc/passwd";
await pause();
location.href = "https://example.invalid/elsewhere";
await pause();
window.open("https://example.invalid/popup");
await pause();
await B.invoke("report_nav", { href: location.href });
)JS";

// A page of another origin (a registered subsystem scheme): it gets no
// bridge and its raw IPC request is refused natively.
constexpr std::string_view kForeignPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = { bridge: typeof window.__OSTREL__ };
  try {
    const r = await fetch("ipc://localhost/test_echo", { method: "POST",
      headers: { "Content-Type": "application/json" }, body: JSON.stringify({ value: 1 }) });
    out.status = r.status; out.body = await r.text();
  } catch (e) { out.fetchError = String(e); }
  const s = await fetch("ostrel-test://localhost/stream");
  out.stream = await s.text();
  out.streamStatus = s.status;
  out.streamType = s.headers.get("Content-Type");
  await fetch("ostrel-test://localhost/report", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

// In script-src, 'self' admits /app.js and the hash admits kAllowedInline. There is no
// 'unsafe-inline' there, so kBlockedInline stays blocked; adding it would not help either, since
// browsers ignore it next to a hash.
std::string app_csp() {
  return "default-src 'self'; script-src 'self' " + csp_hash(kAllowedInline) +
         "; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost; "
         "img-src 'self' data: blob:; frame-src 'none'; font-src 'self' data:";
}

std::string index_html() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script>" +
         std::string(kAllowedInline) + "</script><script>" + std::string(kBlockedInline) +
         "</script><script type=\"module\" src=\"/app.js\"></script></head><body>app</body></html>";
}

// Everything the callbacks of the page test record. The test body reads it after run() has
// returned and the worker threads are joined.
struct PageRun {
  std::mutex mutex;
  // Set in setup; maybe_finish needs it to close the windows.
  AppHandle app;
  std::optional<OrderedJson> report;
  std::optional<OrderedJson> nav_report;
  std::optional<OrderedJson> foreign_report;
  std::vector<std::pair<std::string, std::string>> navigations;  // label, url
  // The part of navigations that the guard answered with false, as the same label and URL pairs.
  std::vector<std::pair<std::string, std::string>> refused;
  // The error text of a file dialog opened from setup, or "no error" if the call went through.
  std::optional<std::string> dialog_on_main;
  std::string echo_caller;
  // Keeps the label of each test_echo caller, so a call that slipped through from the foreign page
  // would show up as an extra entry.
  std::vector<std::string> echo_callers;
  std::string echo_origin;
  // Workers started by the command and scheme handlers. They must be joined before this struct
  // goes, because destroying a joinable std::thread ends the process.
  std::vector<std::thread> threads;
  // Later navigations and reports call maybe_finish again; this keeps the close from being asked
  // for twice.
  bool finishing = false;

  // Ends the run once every report is in and the guard has refused the
  // foreign navigation, however late that decision comes.
  void maybe_finish() {
    // The two windows run side by side, so the order in which these four conditions come true is
    // not fixed. The handlers for report_nav, the foreign report and navigations each call this,
    // and the last one to arrive ends the run.
    if (finishing || !(report && nav_report && foreign_report && refused_elsewhere())) return;
    finishing = true;
    close_all_later(app);
  }
  bool refused_elsewhere() const {
    return std::find(refused.begin(), refused.end(),
                     std::pair<std::string, std::string>{
                         "main", "https://example.invalid/elsewhere"}) != refused.end();
  }
};

// A payload of the wrong kind becomes a marker string, so a broken report shows up as a failed
// comparison with readable text.
OrderedJson parse(const Payload& payload) {
  const auto* json = std::get_if<JsonPayload>(&payload);
  if (!json) return OrderedJson("bytes");
  auto parsed = core::parse_ordered_json(json->text);
  return parsed ? *parsed : OrderedJson("unparsable");
}

// Answers the commands that the page module sends. Returning false leaves a command to the
// backend, which is how no_such_cmd comes to be rejected as not found.
bool handle(PageRun& run, Invocation& inv) {
  if (inv.command == "test_echo") {
    run.echo_caller = inv.caller.label;
    run.echo_callers.push_back(inv.caller.label);
    run.echo_origin = inv.origin;
    inv.resolver.resolve(parse(inv.payload)["value"]);
  } else if (inv.command == "test_bytes") {
    inv.resolver.resolve_bytes({0, 1, 2, 253, 254, 255});
  } else if (inv.command == "test_fail") {
    inv.resolver.reject("invalid args `x` for command `test_fail`: nope");
  } else if (inv.command == "test_upload") {
    // The page uploads a Uint8Array of 0, 255 and 7. It goes back as a JSON array of numbers,
    // which proves that the bytes arrived as bytes and that 0 and 255 survived.
    const auto* bytes = std::get_if<BytesPayload>(&inv.payload);
    OrderedJson out = bytes ? OrderedJson(bytes->bytes) : OrderedJson("not bytes");
    inv.resolver.resolve(out);
  } else if (inv.command == "test_async") {
    // The number is read here and the resolver is moved out, so the worker does not touch inv,
    // which is a reference to the caller's object. With n = 5 the page gets n = 10, and onMain
    // tells it which thread answered.
    auto n = parse(inv.payload)["n"].get<int>();
    run.threads.emplace_back([resolver = std::move(inv.resolver), n]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      resolver.resolve(OrderedJson{{"n", n * 2}, {"onMain", on_main_thread()}});
    });
  } else if (inv.command == "test_dropped") {
    // Taken over, never answered: the dropped resolver answers for it.
    run.threads.emplace_back([resolver = std::move(inv.resolver)]() mutable { (void)resolver; });
  } else if (inv.command == "test_emit") {
    // The page registers both of its listeners before it invokes test_emit, so events sent from
    // here find them in place.
    auto status = inv.app->emit_to(inv.caller.label, "test:ping", OrderedJson{{"n", 7}});
    // From a pool thread, to every webview.
    run.threads.emplace_back(
        [app = inv.app] { (void)app->emit("test:all", OrderedJson("everyone")); });
    auto missing = inv.app->emit_to("nowhere", "test:ping", nullptr);
    inv.resolver.resolve(status && !missing ? OrderedJson(nullptr)
                                            : OrderedJson("emit_to misbehaved"));
  } else if (inv.command == "report") {
    // No call to maybe_finish here: the module awaits this answer before it goes on to report_nav,
    // so the run cannot be complete yet.
    std::lock_guard lock(run.mutex);
    run.report = parse(inv.payload);
    inv.resolver.resolve(nullptr);
  } else if (inv.command == "report_nav") {
    std::lock_guard lock(run.mutex);
    run.nav_report = parse(inv.payload);
    inv.resolver.resolve(nullptr);
    run.maybe_finish();
  } else {
    return false;
  }
  return true;
}

// Plays a subsystem behind a scheme of its own. It serves the foreign page, a streamed body, and
// the address the page posts its findings to, since that page has no bridge to report through.
void serve_test_scheme(PageRun& run, SchemeRequest request, SchemeResponder responder) {
  if (request.uri == "ostrel-test://localhost/foreign.html") {
    responder.respond(simple_response(200, "text/html", to_bytes(kForeignPage)));
  } else if (request.uri == "ostrel-test://localhost/stream") {
    // Answered later from another thread, with a body pulled in pieces.
    run.threads.emplace_back([responder = std::move(responder)]() mutable {
      // Held by shared_ptr, so that copies of the reader go on from the same count.
      auto next = std::make_shared<int>(0);
      // No length is given, so the end of the body is known only when the reader returns 0.
      StreamBody body{std::nullopt,
                      [next](std::span<std::uint8_t> buffer) -> core::Result<std::size_t> {
                        // Five pieces, part0; to part4;, and then the end of the body.
                        if (*next == 5) return std::size_t{0};
                        std::string piece = "part" + std::to_string((*next)++) + ";";
                        std::size_t n = std::min(piece.size(), buffer.size());
                        std::copy_n(piece.begin(), n, buffer.begin());
                        return n;
                      }};
      responder.respond(SchemeResponse{200, {{"Content-Type", "text/x-test"}}, std::move(body)});
    });
  } else if (request.uri == "ostrel-test://localhost/report" && request.method == "POST") {
    std::lock_guard lock(run.mutex);
    auto parsed = core::parse_ordered_json(std::string(request.body.begin(), request.body.end()));
    run.foreign_report = parsed ? *parsed : OrderedJson("unparsable");
    // Adds the label that the request arrived with, so the test can check that it names the probe
    // window and not main.
    run.foreign_report->emplace("label", request.webview_label);
    responder.respond(simple_response(204, "text/plain", {}));
    run.maybe_finish();
  } else {
    responder.respond(simple_response(404, "text/plain", {}));
  }
}

TEST(GtkApp, PagesInvokeReceiveEventsAndStayInTheirOrigin) {
  PageRun run;
  // Declared out here to be checked after the run, but created in setup, where the app handle
  // first exists.
  std::unique_ptr<Watchdog> watchdog;

  AppSpec spec;
  spec.identifier = unique_app_id("pages");
  spec.single_instance = false;
  // The main window runs the module. The probe window starts on an app page and moves to the
  // foreign origin, so both origins are live in one run.
  spec.windows = {WindowConfig{"main", "/index.html", "main", 640, 480, true, true, true},
                  WindowConfig{"probe", "/probe.html", "probe", 320, 240, true, true, true}};
  spec.assets = asset_table({
      {"/index.html", {"text/html", index_html(), app_csp()}},
      {"/app.js", {"text/javascript", std::string(kAppModule), ""}},
      {"/probe.html",
       {"text/html",
        "<!doctype html><meta http-equiv=\"refresh\" "
        "content=\"0;url=ostrel-test://localhost/foreign.html\">",
        app_csp()}},
  });
  spec.schemes.push_back({"ostrel-test", [&run](SchemeRequest request, SchemeResponder responder) {
                            serve_test_scheme(run, std::move(request), std::move(responder));
                          }});
  spec.allow_navigation = [&run](const WebviewInfo& view, std::string_view url) {
    std::string origin = origin_of(url);
    bool allowed =
        origin == kAppOrigin || (view.label == "probe" && origin == "ostrel-test://localhost");
    run.navigations.emplace_back(view.label, std::string(url));
    if (!allowed) run.refused.emplace_back(view.label, std::string(url));
    // The refusal may come in after the page has sent report_nav, so completion has to be checked
    // here as well.
    run.maybe_finish();
    return allowed;
  };
  spec.invoke = [&run](Invocation& inv) { return handle(run, inv); };
  spec.setup = [&](const AppHandle& app) -> core::Status<> {
    run.app = app;
    watchdog = std::make_unique<Watchdog>(app, 120);
    // Setup runs on the main thread, where waiting for a dialog's answer would block the loop that
    // has to show the dialog. The call is expected to come back with an error at once.
    auto dialog = app->dialogs().open_file({});
    run.dialog_on_main = dialog ? std::string("no error") : dialog.error();
    return {};
  };

  auto backend = make_backend();
  std::vector<std::string> argv{"ostrel-test"};
  auto result = backend->run(std::move(spec), argv);
  // Comes before the first ASSERT, which would return from the test and destroy threads that are
  // still joinable. It also makes sure no worker is still using its resolver when the results are
  // read.
  for (auto& t : run.threads) t.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
  ASSERT_TRUE(watchdog);
  EXPECT_FALSE(watchdog->fired()) << "the pages did not finish in time";

  EXPECT_EQ(run.dialog_on_main, std::string(kDialogOnMainThreadText));

  ASSERT_TRUE(run.report);
  const OrderedJson& r = *run.report;
  EXPECT_EQ(r["hasBridge"], true);
  EXPECT_EQ(r["origin"], "ostrel://localhost");
  EXPECT_EQ(r["inlineAllowed"], true) << "the hashed inline script must run";
  EXPECT_EQ(r["inlineBlocked"], false) << "an inline script without its hash must not run";
  // The module wrote the accented letter as a JavaScript escape and this string has it as a JSON
  // escape. Both stand for the same character, so the check covers a non-ASCII round trip, a null
  // and a nested array.
  EXPECT_EQ(r["echo"], OrderedJson::parse(R"({"a":[1,"x",null],"t":"\u00e9"})"));
  EXPECT_EQ(r["isBuffer"], true);
  EXPECT_EQ(r["bytes"], OrderedJson::parse("[0,1,2,253,254,255]"));
  EXPECT_EQ(r["fail"], "invalid args `x` for command `test_fail`: nope");
  EXPECT_EQ(r["missing"], "Command no_such_cmd not found");
  EXPECT_EQ(r["upload"], OrderedJson::parse("[0,255,7]"));
  // False, because the answer was given on the worker thread that slept for 20 ms, not on the main
  // loop.
  EXPECT_EQ(r["async"], OrderedJson::parse(R"({"n":10,"onMain":false})"));
  // The worker let its resolver go without an answer; the page still gets a rejection instead of a
  // promise that never settles.
  EXPECT_EQ(r["dropped"], std::string(kNoReplyText));
  // This listener passes on the whole event, name and payload, while the one for test:all passes
  // on the payload alone.
  EXPECT_EQ(r["event"], OrderedJson::parse(R"({"event":"test:ping","payload":{"n":7}})"));
  EXPECT_EQ(r["eventAll"], "everyone");
  EXPECT_EQ(run.echo_caller, "main");
  EXPECT_EQ(run.echo_origin, "ostrel://localhost");

  ASSERT_TRUE(run.nav_report);
  // Read by the page after its three jumps and the popup, each followed by a pause of 150 ms. An
  // address that has not changed means none of them took the page away.
  EXPECT_EQ((*run.nav_report)["href"], "ostrel://localhost/index.html");
  // WebKit itself refuses file: from app pages before asking the guard; what
  // reaches the guard must be refused there. Foreign origins always reach it.
  EXPECT_NE(
      std::find(run.refused.begin(), run.refused.end(),
                std::pair<std::string, std::string>{"main", "https://example.invalid/elsewhere"}),
      run.refused.end());
  // Which of the file: addresses reach the guard is up to WebKit, so this goes through whatever
  // was asked instead of expecting a fixed list.
  for (const auto& [label, url] : run.navigations) {
    bool foreign =
        origin_of(url) != kAppOrigin && !(label == "probe" && url.starts_with("ostrel-test:"));
    if (foreign) {
      EXPECT_NE(std::find(run.refused.begin(), run.refused.end(),
                          std::pair<std::string, std::string>{label, url}),
                run.refused.end())
          << url;
    }
  }
  // The popup never became a window; the guard saw no navigation for it.
  for (const auto& [label, url] : run.navigations) EXPECT_NE(url, "https://example.invalid/popup");

  ASSERT_TRUE(run.foreign_report);
  const OrderedJson& f = *run.foreign_report;
  EXPECT_EQ(f["bridge"], "undefined");
  // Refused either way: the preflight names only the app's origin (the fetch
  // fails), or the request itself is answered with the refusal.
  if (f.contains("fetchError")) {
    // In the page, a fetch that fails throws before the status is stored, so the two keys cannot
    // both be there.
    EXPECT_FALSE(f.contains("status"));
  } else {
    EXPECT_EQ(f["status"], 400);
    // The refusal travels as a JSON string, quotes included, so the expected text is written out
    // as JSON before it is compared.
    EXPECT_EQ(f["body"], *core::dump_compact(OrderedJson(std::string(kOriginRefusedText))));
  }
  // One entry: the module's own call from the main window. Had the foreign page's fetch reached
  // the command, "probe" would stand here too.
  EXPECT_EQ(run.echo_callers, std::vector<std::string>{"main"})
      << "a foreign page reached a command";
  // The five pieces joined in order, which shows that the reader was called again after each piece
  // until it returned 0.
  EXPECT_EQ(f["stream"], "part0;part1;part2;part3;part4;");
  EXPECT_EQ(f["streamStatus"], 200);
  EXPECT_EQ(f["streamType"], "text/x-test");
  EXPECT_EQ(f["label"], "probe");
}

// ---- single instance ----

constexpr const char* kPrimaryEnv = "OSTREL_GTK_TEST_PRIMARY";

// Runs only as the child of the test below: a second launch of the same
// application, which must hand over its command line and build nothing.
TEST(GtkSingleInstance, SecondLaunchClient) {
  // The parent test puts its application id in this variable. In an ordinary run it is unset and
  // the test skips itself.
  const char* id = std::getenv(kPrimaryEnv);
  if (!id) GTEST_SKIP() << "runs as the second instance of SecondLaunchReachesTheRunningInstance";
  bool setup_ran = false;
  AppSpec spec;
  spec.identifier = id;
  // A window is asked for here on purpose, so that setup not running means the launch was handed
  // over and not that there was nothing to build.
  spec.windows = {WindowConfig{"main", "/index.html"}};
  spec.setup = [&](const AppHandle&) -> core::Status<> {
    setup_ran = true;
    return {};
  };
  // A relative path, an absolute path with a space and a flag. The first instance must receive
  // them unchanged; the relative one makes sense there only together with the working directory.
  std::vector<std::string> argv{"ostrel-desktop", "notes/a.pdf", "/abs/b c.pdf", "--flag"};
  auto result = make_backend()->run(std::move(spec), argv);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(setup_ran);
}

TEST(GtkSingleInstance, SecondLaunchReachesTheRunningInstance) {
  // A child started with the variable set must not play the first instance and start children of
  // its own.
  if (std::getenv(kPrimaryEnv)) GTEST_SKIP();
  // The process id in the name keeps runs side by side apart. The child is started in this
  // directory, so finding it in got_cwd shows that the second launch sent its own working
  // directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("ostrel-gtk-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string id = unique_app_id("single");

  // The second_launch handler runs off the main thread and open_files runs on it, so the values
  // they record for the test are written under this lock.
  std::mutex mutex;
  std::optional<std::vector<std::string>> got_argv;
  std::optional<std::string> got_cwd;
  // Starts out as the wrong answer, as open_on_main does below, so a handler that was never called
  // cannot pass the thread checks.
  bool handler_on_main = true;
  std::vector<std::vector<std::string>> opened_calls;
  bool open_on_main = false;
  // Collects failures from all steps of the second_launch handler, the D-Bus calls included, and
  // not just from the focus requests.
  std::vector<std::string> focus_errors;
  GSubprocess* child = nullptr;
  std::unique_ptr<Watchdog> watchdog;
  int setup_calls = 0;

  AppSpec spec;
  spec.identifier = id;
  spec.single_instance = true;
  spec.windows = {WindowConfig{"main", "/index.html", "main", 320, 240}};
  spec.assets = asset_table({{"/index.html", {"text/html", "<p>main</p>", ""}}});
  // Runs off the main thread, which the test checks. That is what allows the blocking D-Bus calls
  // below: they are addressed to this same process, and its main loop has to be free to answer
  // them.
  spec.second_launch = [&](const AppHandle& app, std::vector<std::string> argv,
                           std::optional<std::string> cwd) {
    {
      // The lock ends before the D-Bus calls. Held any longer, it would stop open_files on the
      // main loop while this thread waits for the reply to the call that triggered it.
      std::lock_guard lock(mutex);
      handler_on_main = on_main_thread();
      got_argv = std::move(argv);
      got_cwd = std::move(cwd);
    }
    for (auto request : {WindowRequest::show, WindowRequest::unminimize, WindowRequest::set_focus})
      if (auto done = app->window_request("main", request); !done)
        focus_errors.push_back(done.error());
    // A label without a window has to come back as an error, so here success is what gets recorded
    // as a failure.
    if (auto missing = app->window_request("nowhere", WindowRequest::show); missing)
      focus_errors.push_back("a missing window was not refused");
    // The system's open request, as `gio open` or a file manager sends it.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The object path is made from the application id with dots turned into slashes: an id of
    // org.example.App is served at /org/example/App.
    std::string object_path = "/" + id;
    std::replace(object_path.begin(), object_path.end(), '.', '/');
    // A host, a fragment, another scheme and a plain path: GFile would
    // drop the first two and turn the host's file into a local one.
    const char* uris[] = {"file:///tmp/opened%20file.pdf", "file://fileserver/share/remote.pdf",
                          "file:///tmp/frag.pdf#page=2",   "https://example.com/paper.pdf",
                          "/tmp/plain path.pdf",           nullptr};
    // The format takes the null-terminated array as the list of strings, and the null after it
    // becomes an empty dictionary of platform data. The call waits at most 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, id.c_str(), object_path.c_str(), "org.freedesktop.Application", "Open",
        g_variant_new("(^asa{sv})", uris, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (!reply) {
      focus_errors.push_back(std::string("Open over D-Bus failed: ") + error->message);
      // Clearing also sets the pointer back to null, which GLib requires before the same variable
      // is passed to the second call.
      g_clear_error(&error);
    }
    if (reply) g_variant_unref(reply);
    // The same request through GTK's own interface, which takes a hint string between the URIs and
    // the platform data. An sftp address shows that a remote file is passed on as a URI and not
    // turned into a local path.
    const char* gtk_uris[] = {"sftp://host/notes/b.pdf", nullptr};
    reply = g_dbus_connection_call_sync(bus, id.c_str(), object_path.c_str(), "org.gtk.Application",
                                        "Open", g_variant_new("(^assa{sv})", gtk_uris, "", nullptr),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      focus_errors.push_back(std::string("org.gtk Open failed: ") + error->message);
      g_clear_error(&error);
    }
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
  };
  // Called once for each of the two Open requests. The second call ends the run, so the calls are
  // kept as separate lists to show that neither was merged or lost.
  spec.open_files = [&](const AppHandle& app, std::vector<std::string> uris) {
    std::lock_guard lock(mutex);
    opened_calls.push_back(std::move(uris));
    open_on_main = on_main_thread();
    if (opened_calls.size() == 2) close_all_later(app);
  };
  spec.setup = [&](const AppHandle& app) -> core::Status<> {
    // Counted, because a second launch that was not handed over properly could make the first
    // instance set itself up again.
    ++setup_calls;
    watchdog = std::make_unique<Watchdog>(app, 120);
    // The second instance is this same test program, started with the application id in its
    // environment and with the temporary directory as its working directory.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_setenv(launcher, kPrimaryEnv, id.c_str(), TRUE);
    g_subprocess_launcher_set_cwd(launcher, dir.c_str());
    // The link gives the full path of the running program. The path it was started with might be
    // relative and would not hold in the child's working directory.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    GError* error = nullptr;
    child =
        g_subprocess_launcher_spawn(launcher, &error, self.c_str(),
                                    "--gtest_filter=GtkSingleInstance.SecondLaunchClient", nullptr);
    g_object_unref(launcher);
    if (!child) {
      std::string text = error->message;
      g_error_free(error);
      // An error from setup ends the run with this text, so a child that cannot start is reported
      // at once instead of leaving the test to wait for it.
      return core::fail("cannot start the second instance: " + text);
    }
    return {};
  };

  std::vector<std::string> argv{"ostrel-desktop"};
  auto result = make_backend()->run(std::move(spec), argv);
  ASSERT_TRUE(result) << result.error();
  ASSERT_NE(child, nullptr);
  GError* error = nullptr;
  // The child has its own gtest run, so its expectations reach this test only through the exit
  // status. It is waited for first, because the status cannot be read before the process has
  // ended.
  EXPECT_TRUE(g_subprocess_wait(child, nullptr, &error));
  EXPECT_TRUE(g_subprocess_get_if_exited(child));
  EXPECT_EQ(g_subprocess_get_exit_status(child), 0) << "the second instance's own test failed";
  g_object_unref(child);
  // Done after the child has exited, as this was its working directory.
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(watchdog->fired()) << "the second launch never arrived";
  EXPECT_EQ(setup_calls, 1);
  ASSERT_TRUE(got_argv);
  EXPECT_EQ(*got_argv,
            (std::vector<std::string>{"ostrel-desktop", "notes/a.pdf", "/abs/b c.pdf", "--flag"}));
  EXPECT_EQ(got_cwd, dir.string());
  EXPECT_FALSE(handler_on_main);
  // The plain path comes out as a file URI with its space written as %20. The other addresses
  // arrive as they were sent, with host, fragment and existing escapes kept.
  EXPECT_EQ(opened_calls, (std::vector<std::vector<std::string>>{
                              {"file:///tmp/opened%20file.pdf",
                               "file://fileserver/share/remote.pdf", "file:///tmp/frag.pdf#page=2",
                               "https://example.com/paper.pdf", "file:///tmp/plain%20path.pdf"},
                              {"sftp://host/notes/b.pdf"}}));
  EXPECT_TRUE(open_on_main);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(focus_errors.empty()) << focus_errors.front();
}

// ---- start-up failures ----

TEST(GtkApp, StartUpFailuresEndTheRunWithTheirText) {
  // One way to break a working spec, with the exact error text that run() has to return for it.
  struct Case {
    std::string name;
    std::function<void(AppSpec&)> edit;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"setup error",
       [](AppSpec& s) {
         s.setup = [](const AppHandle&) -> core::Status<> {
           return core::fail("main window unavailable");
         };
       },
       "main window unavailable"},
      {"reserved scheme",
       [](AppSpec& s) {
         // The pages reach the bridge through ipc: addresses, so an application may not register
         // that scheme for itself.
         s.schemes.push_back({"ipc", [](SchemeRequest, SchemeResponder) {}});
       },
       "URI scheme \"ipc\" is already taken"},
      {"bad scheme name",
       [](AppSpec& s) {
         // A URI scheme name cannot contain a space, so this has to be refused by name before any
         // window is built.
         s.schemes.push_back({"Bad Scheme", [](SchemeRequest, SchemeResponder) {}});
       },
       "invalid URI scheme name \"Bad Scheme\""},
      {"duplicate label", [](AppSpec& s) { s.windows.push_back(s.windows.front()); },
       "window \"main\": label already in use"},
  };
  for (auto& c : cases) {
    // Built anew for each case, so one edit does not carry over into the next.
    AppSpec spec;
    spec.identifier = unique_app_id("fail");
    spec.single_instance = false;
    spec.windows = {WindowConfig{"main", "/index.html", "main", 200, 200, false}};
    c.edit(spec);
    std::vector<std::string> argv{"ostrel-test"};
    auto result = make_backend()->run(std::move(spec), argv);
    // Fatal on purpose: a result that succeeded has no error to read on the next line.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  AppSpec bad;
  // Has spaces and no dot, both of which GLib's rules for application ids rule out. Nothing else
  // is filled in, so the identifier must be checked before the rest of the spec matters.
  bad.identifier = "not an id";
  std::vector<std::string> argv{"ostrel-test"};
  auto result = make_backend()->run(std::move(bad), argv);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid application identifier \"not an id\"");
}

}  // namespace
}  // namespace ostrel::webview::gtk

namespace ostrel::webview::gtk {
namespace {

// The drop target a window's webview carries (nullptr: none), found the way
// GTK dispatches to it: among the webview's own controllers.
GtkDropTarget* our_drop_target(GtkWidget* webview) {
  GtkDropTarget* found = nullptr;
  GListModel* controllers = gtk_widget_observe_controllers(webview);
  for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
    auto* controller = GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i));
    // The webview may carry other controllers, drop targets among them. The capture phase, in
    // which a controller sees an event before the ones in later phases, is what marks the target
    // looked for here.
    if (GTK_IS_DROP_TARGET(controller) &&
        gtk_event_controller_get_propagation_phase(controller) == GTK_PHASE_CAPTURE)
      found = GTK_DROP_TARGET(controller);
    // Drops only the reference taken from the list. The widget still owns the controller, so the
    // returned pointer is borrowed and holds as long as the widget keeps it.
    g_object_unref(controller);
  }
  g_object_unref(controllers);
  return found;
}

// Answers every HTTP request on 127.0.0.1 with a redirect to a foreign site.
class RedirectServer {
 public:
  // The order matters. Shutting the socket down wakes the thread out of accept4, the join waits
  // until it has left the loop, and only then is the descriptor closed, so its number cannot be
  // reused while the thread still holds it.
  ~RedirectServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The port is left at 0, so the system picks a free one and getsockname reads it back. On
  // failure the socket stays in fd_ for the destructor to close.
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is how the thread ends: accept4 fails once the destructor has shut the socket down.
        if (client < 0) return;
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        constexpr std::string_view kReply =
            "HTTP/1.1 302 Found\r\nLocation: https://example.invalid/redirected\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
    return true;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(GtkApp, DropsReachTheWindowHookOnceAndRedirectsMeetTheGuard) {
  std::vector<std::pair<std::string, WindowEvent>> events;
  std::map<std::string, bool> has_target;
  // Receives the return value of the drop signal, which says whether a handler took the drop.
  gboolean claimed = FALSE;
  std::unique_ptr<Watchdog> watchdog;

  AppSpec spec;
  spec.identifier = unique_app_id("drops");
  spec.single_instance = false;
  // The two windows differ in their last flag, and only the one where it is true is expected to
  // carry a drop target.
  spec.windows = {WindowConfig{"main", "/index.html", "main", 320, 240, true, true, true},
                  WindowConfig{"nodrop", "/redirect", "nodrop", 320, 240, true, true, false}};
  // A server redirect away from an allowed page must meet the guard too.
  RedirectServer server;
  // Started before the assets are built, because the page that leads to it needs the port number
  // in its address.
  ASSERT_TRUE(server.start());
  const std::string start_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/start";
  spec.assets = asset_table(
      {{"/index.html", {"text/html", "<p>drop here</p>", ""}},
       {"/redirect",
        {"text/html", "<meta http-equiv=\"refresh\" content=\"0;url=" + start_url + "\">", ""}}});
  std::vector<std::string> guarded;
  spec.allow_navigation = [&](const WebviewInfo&, std::string_view url) {
    guarded.emplace_back(url);
    return origin_of(url) == kAppOrigin || url == start_url;
  };
  spec.window_event = [&](const AppHandle&, const WebviewInfo& view, const WindowEvent& event) {
    // Other window events are left out, since they would upset the exact count checked at the end.
    if (event.kind == WindowEvent::Kind::drag_drop) events.emplace_back(view.label, event);
  };
  spec.setup = [&](const AppHandle& app) -> core::Status<> {
    watchdog = std::make_unique<Watchdog>(app, 120);
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
      // GTK keeps its own reference on a toplevel window, so the pointer stays good for the rest
      // of this pass.
      g_object_unref(window);
      GtkWidget* child = gtk_window_get_child(window);
      if (!child) continue;
      std::string title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
      GtkDropTarget* target = our_drop_target(child);
      // Keyed by title, which the spec sets to the same text as the label.
      has_target[title] = target != nullptr;
      if (!target || title != "main") continue;
      GFile* files[] = {g_file_new_for_path("/tmp/a.pdf"), g_file_new_for_path("/tmp/b c.pdf")};
      // The list takes its own references on the files, so the two made here are dropped
      // separately further down.
      GdkFileList* list = gdk_file_list_new_from_array(files, 2);
      GValue value = G_VALUE_INIT;
      g_value_init(&value, GDK_TYPE_FILE_LIST);
      // Hands the list over to the value, and g_value_unset then frees it.
      g_value_take_boxed(&value, list);
      GdkDragAction action = GdkDragAction(0);
      // The signals of a drag are sent by hand: motion, drop and leave. They should come out as
      // one over, one drop and one leave event.
      g_signal_emit_by_name(target, "motion", 5.0, 6.0, &action);
      g_signal_emit_by_name(target, "drop", &value, 10.0, 20.0, &claimed);
      g_signal_emit_by_name(target, "leave");
      g_value_unset(&value);
      for (GFile* f : files) g_object_unref(f);
    }
    // Close once the redirect has met the guard.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          // The timer looks every 50 ms whether the redirect has come up. Its state holds a copy
          // of the app handle but only a pointer to guarded, which is a local of the test and
          // outlives the run.
          auto* state = static_cast<std::pair<AppHandle, std::vector<std::string>*>*>(data);
          for (const auto& url : *state->second)
            if (url == "https://example.invalid/redirected") {
              close_all_later(state->first);
              return G_SOURCE_REMOVE;
            }
          return G_SOURCE_CONTINUE;
        },
        new std::pair<AppHandle, std::vector<std::string>*>(app, &guarded),
        [](gpointer data) {
          // GLib calls this when the source is removed, so the pair is freed without the callback
          // having to do it.
          delete static_cast<std::pair<AppHandle, std::vector<std::string>*>*>(data);
        });
    return {};
  };

  std::vector<std::string> argv{"ostrel-test"};
  auto result = make_backend()->run(std::move(spec), argv);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(watchdog->fired()) << "the redirect never reached the guard";
  // Shows that the window really went through the local server, so the refused address came from
  // its redirect.
  EXPECT_NE(std::find(guarded.begin(), guarded.end(), start_url), guarded.end());
  EXPECT_EQ(has_target, (std::map<std::string, bool>{{"main", true}, {"nodrop", false}}));
  EXPECT_TRUE(claimed) << "the drop must be claimed so WebKit does not navigate to it";
  // Fatal, because the entries are read by index below. A fourth event would mean that one signal
  // was reported twice.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second.drop.kind, DragDropEvent::Kind::over);
  const auto& [label, drop] = events[1];
  EXPECT_EQ(label, "main");
  EXPECT_EQ(drop.drop.kind, DragDropEvent::Kind::drop);
  // The hook gets plain paths in the order of the list, with the space as it is and not escaped as
  // in a URI.
  EXPECT_EQ(drop.drop.paths, (std::vector<std::string>{"/tmp/a.pdf", "/tmp/b c.pdf"}));
  // The point given to the drop signal, 10 and 20, and not the 5 and 6 of the motion before it.
  EXPECT_EQ(drop.drop.x, 10.0);
  EXPECT_EQ(drop.drop.y, 20.0);
  EXPECT_EQ(events[2].second.drop.kind, DragDropEvent::Kind::leave);
}

}  // namespace
}  // namespace ostrel::webview::gtk
