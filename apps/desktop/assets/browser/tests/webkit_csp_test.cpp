// Serves an asset table through a custom URI scheme into a WebKitGTK web view
// and checks what the policy lets run: the page's hashed inline script, its
// module script and module worker, and nothing that the table did not admit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/desktop/assets/asset_server.hpp"
#include "apps/desktop/assets/desktop_context.hpp"

namespace ostrel::desktop {
AssetTable browser_fixture_asset_table();

namespace {

constexpr char kScheme[] = "ostrel-test";
constexpr guint kTimeoutMs = 90000;
constexpr std::string_view kTamperedScript = "<script>window.ran.push(\"tampered\")</script>";

constexpr char kMediaScheme[] = "ostrel-media";

struct Served {
  bool tamper = false;  // add an inline script the table never saw
  std::vector<std::string> media_requests;
};

// Records what reached the media scheme, which means the policy admitted it.
void handle_media_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Served*>(data)->media_requests.emplace_back(
      webkit_uri_scheme_request_get_path(request));
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no media here");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const Served*>(data);
  AssetResponse r = serve_asset(browser_fixture_asset_table(), kContentSecurityPolicy,
                                webkit_uri_scheme_request_get_path(request));
  if (r.status != kStatusOk) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string body(r.body.begin(), r.body.end());
  if (served->tamper && r.served_path == "/index.html") {
    body.insert(body.find("</body>"), kTamperedScript);
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(*r.header(kContentTypeHeader)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Polls the page until it reports `expected` or the time runs out; the last
// report is kept. Violation events arrive as tasks of their own, after the
// scripts, so one early report is not final.
struct Probe {
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  GCancellable* cancellable = nullptr;
  const Served* served = nullptr;  // done only once media has been requested too
  std::string expected;
  std::string result;
  bool finished = false;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) {
    char* text = jsc_value_to_string(value);
    std::string s = text;
    g_free(text);
    g_object_unref(value);
    if (s != "pending") probe->result = s;
    if (s == probe->expected && !probe->served->media_requests.empty() && !probe->finished) {
      probe->finished = true;
      g_main_loop_quit(probe->loop);
    }
  } else {
    g_error_free(error);
  }
}

gboolean poll(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  constexpr char kScript[] =
      "(window.done && window.ran) ? JSON.stringify({ran: window.ran, violations: "
      "[...new Set(window.violations)].sort()}) : 'pending'";
  webkit_web_view_evaluate_javascript(probe->view, kScript, -1, nullptr, nullptr,
                                      probe->cancellable, on_evaluated, probe);
  return G_SOURCE_CONTINUE;
}

gboolean on_timeout(gpointer data) {
  g_main_loop_quit(static_cast<Probe*>(data)->loop);
  return G_SOURCE_REMOVE;
}

struct Outcome {
  std::string report;
  std::vector<std::string> media_requests;
};

Outcome load_and_probe(bool tamper, std::string_view expected) {
  Served served{tamper, {}};
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, handle_request, &served, nullptr);
  webkit_web_context_register_uri_scheme(context, kMediaScheme, handle_media_request, &served,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_ref_sink(view);
  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  gtk_window_present(GTK_WINDOW(window));

  Probe probe;
  probe.loop = g_main_loop_new(nullptr, FALSE);
  probe.view = view;
  probe.expected = expected;
  probe.served = &served;
  probe.cancellable = g_cancellable_new();
  webkit_web_view_load_uri(view, (std::string(kScheme) + "://app/index.html").c_str());
  guint poller = g_timeout_add(50, poll, &probe);
  guint timer = g_timeout_add(kTimeoutMs, on_timeout, &probe);
  g_main_loop_run(probe.loop);
  g_source_remove(timer);
  g_source_remove(poller);
  // Evaluations still in flight end cancelled and never touch the probe.
  g_cancellable_cancel(probe.cancellable);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(probe.cancellable);

  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(view);
  g_main_loop_unref(probe.loop);
  g_object_unref(context);
  return Outcome{probe.result, served.media_requests};
}

class WebKitCsp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check()) << "no display"; }
};

TEST_F(WebKitCsp, TableScriptsRunAndForeignContentIsBlocked) {
  // The hashed inline script, the module script and its module worker run;
  // the remote image, the frame and the remote audio are refused, while media
  // of the "ostrel-media" scheme is admitted and requested.
  constexpr std::string_view kExpected =
      R"({"ran":["inline","module","worker"],"violations":["frame-src","img-src","media-src"]})";
  Outcome outcome = load_and_probe(false, kExpected);
  EXPECT_EQ(outcome.report, kExpected);
  EXPECT_NE(std::find(outcome.media_requests.begin(), outcome.media_requests.end(), "/clip.mp4"),
            outcome.media_requests.end());
}

TEST_F(WebKitCsp, InlineScriptWithoutItsHashIsBlocked) {
  constexpr std::string_view kExpected =
      R"({"ran":["inline","module","worker"],"violations":["frame-src","img-src","media-src","script-src-elem"]})";
  Outcome outcome = load_and_probe(true, kExpected);
  EXPECT_EQ(outcome.report, kExpected);
  EXPECT_FALSE(outcome.media_requests.empty());
}

}  // namespace
}  // namespace ostrel::desktop
