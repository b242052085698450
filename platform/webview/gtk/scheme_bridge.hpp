#pragma once
// Carries URI scheme requests between WebKit and the backend-neutral
// SchemeRequest / SchemeResponse values.
#include <webkit/webkit.h>

#include <string>

#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview::gtk {

// Bound on a request body read off WebKit (the IPC limit is the largest).
inline constexpr std::size_t kSchemeBodyLimit = 256u * 1024u * 1024u;

// Method, URI, headers and body of request. A body over the limit is cut
// to limit + 1 bytes so the receiver's own check refuses it.
SchemeRequest read_scheme_request(WebKitURISchemeRequest* request, std::string webview_label);

// A stream over body; its reads run on GIO's worker threads, but a body
// still held (StreamBody::held_for) waits on a timer of the thread-default
// main context of the caller of an async read, not on a worker thread.
GInputStream* new_body_stream(StreamBody body);

// Answers request with response. Main thread only.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);

// A responder that may answer from any thread: the answer is carried to the
// main loop. Holds a reference on the request until the answer is delivered.
SchemeResponder main_loop_responder(WebKitURISchemeRequest* request);

}  // namespace ostrel::webview::gtk
