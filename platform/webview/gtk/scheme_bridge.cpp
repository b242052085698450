/*
 * Turns WebKit scheme requests into SchemeRequest values and sends SchemeResponse values back. A
 * request body is read into memory first; an answer goes out from memory or through BodyStream, a
 * GInputStream that pulls from a StreamBody. An async read passes from body_stream_read_async to
 * read_when_let_go, which waits while the body is held and then gives the blocking read to a GIO
 * worker. main_loop_responder brings an answer from another thread to finish_scheme_request on the
 * main loop.
 */
#include "platform/webview/gtk/scheme_bridge.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/webview/gtk/main_loop.hpp"

namespace ostrel::webview::gtk {
namespace {

// A GInputStream over a streamed body. GIO runs the blocking read of a
// non-pollable stream on its worker threads, so a slow reader never stalls
// the main loop. A body held while a person types waits on a timer of the
// reading loop instead: parked in `read`, it would keep one of the few
// worker threads the rest of GIO shares, for as long as the keys come.
struct BodyStream {
  // Must stay the first field: GObject treats a BodyStream pointer as a GInputStream pointer.
  GInputStream parent_instance;
  // Owned by the stream and deleted in finalize. A raw pointer, because GObject allocates the
  // instance without running C++ constructors.
  StreamBody* body;
};
struct BodyStreamClass {
  GInputStreamClass parent_class;
};

GType body_stream_get_type();

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                        GError** error) {
  auto* self = reinterpret_cast<BodyStream*>(stream);
  // GIO reads 0 as the end of the stream, so a missing reader gives an empty body.
  if (!self->body || !self->body->read) return 0;
  auto got = self->body->read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), count));
  if (!got) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().c_str());
    return -1;
  }
  // GIO must not be told of more bytes than it asked for, so the reader's count is capped.
  return static_cast<gssize>(std::min<std::size_t>(*got, count));
}

// One async read's target. The buffer belongs to the caller, who has to keep it until the read
// finishes.
struct PendingRead {
  void* buffer;
  gsize count;
};

void read_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
  auto* pending = static_cast<PendingRead*>(data);
  GError* error = nullptr;
  gssize got = body_stream_read(G_INPUT_STREAM(source), pending->buffer, pending->count,
                                cancellable, &error);
  if (got < 0) {
    // The task takes over the error, so it is not freed here.
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, got);
  }
}

// Reads now, or once the body is no longer held; the task stays referenced
// by its timer meanwhile. A cancel ends the wait at once.
gboolean read_when_let_go(gpointer data) {
  GTask* task = G_TASK(data);
  if (g_task_return_error_if_cancelled(task)) return G_SOURCE_REMOVE;
  auto* self = static_cast<BodyStream*>(g_task_get_source_object(task));
  // Asked again after each wait: a body held for 300 ms that is then held 120 ms more gets a
  // second timer before it is read.
  const auto held =
      self->body && self->body->held_for ? self->body->held_for() : std::chrono::milliseconds{0};
  if (held.count() <= 0) {
    g_task_run_in_thread(task, read_in_thread);
    return G_SOURCE_REMOVE;
  }
  GSource* timer = g_timeout_source_new(static_cast<guint>(held.count()));
  if (GCancellable* cancellable = g_task_get_cancellable(task)) {
    GSource* cancelled = g_cancellable_source_new(cancellable);
    // The child source just wakes the timer early; the timer's callback then meets the cancel
    // check at the top.
    g_source_set_dummy_callback(cancelled);
    g_source_add_child_source(timer, cancelled);
    g_source_unref(cancelled);
  }
  g_task_attach_source(task, timer, read_when_let_go);
  g_source_unref(timer);
  return G_SOURCE_REMOVE;
}

void body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                            GCancellable* cancellable, GAsyncReadyCallback callback,
                            gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(body_stream_read_async));
  g_task_set_priority(task, priority);
  g_task_set_task_data(task, new PendingRead{buffer, count},
                       [](gpointer held) { delete static_cast<PendingRead*>(held); });
  // The first check is a direct call, so a body that is not held goes to a worker without a timer.
  read_when_let_go(task);
  // By now the worker job, the timer or the pending return has its own reference on the task.
  g_object_unref(task);
}

gssize body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void body_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BodyStream*>(object);
  delete self->body;
  self->body = nullptr;
  // The parent class frees the rest. Looking it up from the object's class works as long as
  // nothing derives from BodyStream, or this function would call itself.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void body_stream_class_init(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = body_stream_read;
  // The inherited read_async would send the read straight to a worker, without the wait for a held
  // body.
  G_INPUT_STREAM_CLASS(klass)->read_async = body_stream_read_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = body_stream_read_finish;
}

void body_stream_init(GTypeInstance* instance, gpointer) {
  reinterpret_cast<BodyStream*>(instance)->body = nullptr;
}

GType body_stream_get_type() {
  // A type name can be registered once per process; the static makes later calls reuse the id.
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(BodyStreamClass);
    info.class_init = body_stream_class_init;
    info.instance_size = sizeof(BodyStream);
    info.instance_init = body_stream_init;
    return g_type_register_static(G_TYPE_INPUT_STREAM, "OstrelBodyStream", &info, GTypeFlags{});
  }();
  return type;
}

Bytes read_body(GInputStream* stream) {
  Bytes body;
  if (!stream) return body;
  std::uint8_t chunk[64 * 1024];
  // Goes on at exactly the limit, so that one byte more can show the body is too large. The last
  // chunk may overshoot by up to 64 KiB, which the resize below trims to limit + 1.
  while (body.size() <= kSchemeBodyLimit) {
    gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) break;
    body.insert(body.end(), chunk, chunk + got);
  }
  if (body.size() > kSchemeBodyLimit + 1) body.resize(kSchemeBodyLimit + 1);
  return body;
}

}  // namespace

GInputStream* new_body_stream(StreamBody body) {
  auto* stream = static_cast<BodyStream*>(g_object_new(body_stream_get_type(), nullptr));
  stream->body = new StreamBody(std::move(body));
  return G_INPUT_STREAM(stream);
}

SchemeRequest read_scheme_request(WebKitURISchemeRequest* request, std::string webview_label) {
  SchemeRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  std::transform(out.method.begin(), out.method.end(), out.method.begin(),
                 [](char c) { return static_cast<char>(g_ascii_toupper(c)); });
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  out.uri = uri ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      out.headers.emplace_back(name, value ? value : "");
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    out.body = read_body(body);
    // The getter hands over a reference, which is dropped here.
    g_object_unref(body);
  }
  out.webview_label = std::move(webview_label);
  return out;
}

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  GInputStream* stream = nullptr;
  // -1 tells WebKit that the length is unknown.
  gint64 length = -1;
  if (auto* bytes = std::get_if<Bytes>(&response.body)) {
    length = static_cast<gint64>(bytes->size());
    // The body is handed over, not copied: this runs on the main loop, and
    // a reply may be megabytes.
    auto* owned = new Bytes(std::move(*bytes));
    // The GBytes points into the moved vector, so the vector has to live until the free function
    // deletes it with the last reference.
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer held) { delete static_cast<Bytes*>(held); },
        owned);
    stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
  } else {
    auto& streamed = std::get<StreamBody>(response.body);
    // Must be read before the next line moves the body away.
    if (streamed.length) length = static_cast<gint64>(*streamed.length);
    stream = new_body_stream(std::move(streamed));
  }
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

SchemeResponder main_loop_responder(WebKitURISchemeRequest* request) {
  // The request is unreferenced on the main loop, where WebKit expects it.
  struct Held {
    WebKitURISchemeRequest* request;
    explicit Held(WebKitURISchemeRequest* r)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~Held() {
      WebKitURISchemeRequest* r = request;
      if (!post_to_main([r] { g_object_unref(r); })) g_object_unref(r);
    }
  };
  // The responder and the closure it posts share one Held, so the request is released when the
  // last of them goes.
  auto held = std::make_shared<Held>(request);
  return SchemeResponder([held](SchemeResponse response) mutable {
    // Shared, so that a copy of the posted closure does not copy the response body.
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    post_to_main([held, shared] { finish_scheme_request(held->request, std::move(*shared)); });
  });
}

}  // namespace ostrel::webview::gtk
