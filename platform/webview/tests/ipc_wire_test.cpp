/*
 * Checks how a command call and its reply are carried as a scheme request and response. Most tests
 * post to an ipc URL through a TestApp and look at the status, the Ostrel-Reply header (json,
 * error or bytes) and the body. Large replies may also be packed with gzip or streamed, and the
 * tests sit on both sides of those size limits. The rest cover the origin check, the script that
 * delivers events and the bridge script put into the page.
 */
#include "platform/webview/ipc_wire.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/webview/bridge_script.hpp"
#include "platform/webview/quiet_body.hpp"
#include "platform/webview/reply_buffers.hpp"
#include "platform/webview/tests/test_app.hpp"

namespace ostrel::webview {
namespace {

using testing::TestApp;

// The request names its sender only by the label main and carries no origin of its own, so the
// origin check must rest on the page that webview currently shows.
SchemeRequest post(std::string uri, std::string body, std::string type = "application/json") {
  SchemeRequest r;
  r.method = "POST";
  r.uri = std::move(uri);
  r.headers = {{"Content-Type", std::move(type)}};
  r.body = Bytes(body.begin(), body.end());
  r.webview_label = "main";
  return r;
}

// std::get throws if the body is a stream, so this is for replies held whole in memory.
std::string body_text(const SchemeResponse& response) {
  const auto& bytes = std::get<Bytes>(response.body);
  return std::string(bytes.begin(), bytes.end());
}

std::string header(const SchemeResponse& response, std::string_view name) {
  return std::string(find_header(response.headers, name).value_or("<none>"));
}

TEST(IpcWire, RepliesTravelAsStatusHeaderAndBody) {
  TestApp t;
  auto ok = t.app->request_wait(post("ipc://localhost/take_text", R"({"value":"hé"})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(header(ok, "ostrel-reply"), "json");
  EXPECT_EQ(header(ok, "Content-Type"), "application/json");
  EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "ostrel://localhost");
  EXPECT_EQ(body_text(ok), R"("hé")");

  auto failure = t.app->request_wait(post("ipc://localhost/take_text", R"({})"));
  EXPECT_EQ(failure.status, 400);
  EXPECT_EQ(header(failure, "Ostrel-Reply"), "error");
  EXPECT_EQ(
      body_text(failure),
      R"("invalid args `value` for command `take_text`: command take_text missing required key value")");

  auto bytes = t.app->request_wait(post("ipc://localhost/raw_bytes_reply", "{}"));
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(header(bytes, "Ostrel-Reply"), "bytes");
  EXPECT_EQ(std::get<Bytes>(bytes.body), (Bytes{0, 1, 2, 255}));
}

// A JSON text reply written into a kept buffer reaches the page as it is,
// and its buffer is handed back once the response holds its bytes.
TEST(IpcWire, AJsonTextReplyHandsItsBufferBack) {
  // Empties the store of kept buffers first. One left by an earlier test would satisfy the
  // capacity check at the end without this reply having returned its own.
  while (take_reply_buffer().capacity() >= kMinKeptReplyBuffer) {
  }
  TestApp t;
  const std::string text(kMinKeptReplyBuffer, 'k');
  auto ok = t.app->request_wait(
      post("ipc://localhost/kept_text_reply", R"({"value":")" + text + R"("})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(header(ok, "ostrel-reply"), "json");
  EXPECT_EQ(body_text(ok), "\"" + text + "\"");
  EXPECT_GE(take_reply_buffer().capacity(), kMinKeptReplyBuffer);
}

std::string gunzip(const Bytes& packed) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip format.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char part[64 * 1024];
  int state = Z_OK;
  while (state == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(part);
    z.avail_out = sizeof part;
    // Each round appends what was written, the full part less the room left over. Input cut short
    // ends the loop with a state other than Z_STREAM_END, which the check below catches.
    state = inflate(&z, Z_NO_FLUSH);
    out.append(part, sizeof part - z.avail_out);
  }
  EXPECT_EQ(state, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// A page that asks for it gets a large JSON reply packed, and unpacked it
// is the very text; a small one, one not asked so, and a failure go as text.
TEST(IpcWire, ALargeReplyIsPackedWhenTheRequestAsks) {
  TestApp t;
  struct Case {
    const char* name;
    std::string uri;
    std::size_t size;
    bool packed;
  };
  for (const Case& c :
       {Case{"asked, large", "ipc://localhost/kept_text_reply?reply=gzip", kGzipReplyMinimum, true},
        Case{"asked among others", "ipc://localhost/kept_text_reply?a=1&reply=gzip#x",
             kGzipReplyMinimum, true},
        Case{"asked, small", "ipc://localhost/kept_text_reply?reply=gzip", kGzipReplyMinimum - 1,
             false},
        Case{"not asked", "ipc://localhost/kept_text_reply?reply=gzipped", kGzipReplyMinimum,
             false}}) {
    SCOPED_TRACE(c.name);
    std::string text = "\"";
    // Repeating row numbers keep the text easy to compress, as the quarter-size check needs.
    // Filling to size - 1, trimming and adding the closing quote gives exactly c.size bytes, so
    // the cases fall on the limit and one byte below it.
    for (std::size_t i = 0; text.size() < c.size - 1; ++i) text += "row" + std::to_string(i % 97);
    text.resize(c.size - 1);
    text += "\"";
    auto ok = t.app->request_wait(post(c.uri, R"({"value":)" + text + "}"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(header(ok, "ostrel-reply"), "json");
    // Script on a page of another origin can read only the headers listed here. The name is
    // expected on unpacked replies as well, since this runs before the branch.
    EXPECT_NE(header(ok, "Access-Control-Expose-Headers").find("Ostrel-Encoding"),
              std::string::npos);
    const auto& bytes = std::get<Bytes>(ok.body);
    if (!c.packed) {
      EXPECT_EQ(header(ok, "Ostrel-Encoding"), "<none>");
      EXPECT_EQ(body_text(ok), text);
      continue;
    }
    EXPECT_EQ(header(ok, "Ostrel-Encoding"), "gzip");
    EXPECT_LT(bytes.size(), text.size() / 4);
    EXPECT_EQ(gunzip(bytes), text);
  }
  auto failure = t.app->request_wait(post("ipc://localhost/take_text?reply=gzip", R"({})"));
  EXPECT_EQ(failure.status, 400);
  EXPECT_EQ(header(failure, "Ostrel-Encoding"), "<none>");
}

TEST(IpcWire, OnlyALargeBackgroundTextReplyIsStreamed) {
  struct Case {
    const char* name;
    std::size_t size;
    bool background;
    bool streamed;
  };
  for (const Case& c :
       {Case{"a large background reply", kQuietBodyMinimum, true, true},
        Case{"a small background reply", kQuietBodyMinimum - 1, true, false},
        Case{"a large reply of the window's own work", kQuietBodyMinimum, false, false}}) {
    SCOPED_TRACE(c.name);
    // The two quotes count towards the size, hence size - 2 letters between them.
    const std::string text = "\"" + std::string(c.size - 2, 'j') + "\"";
    SchemeResponse response =
        ipc_reply_response(ReplyValue(JsonText{text, c.background}), "ostrel://localhost");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "ostrel-reply"), "json");
    EXPECT_EQ(header(response, "Content-Type"), "application/json");
    auto* stream = std::get_if<StreamBody>(&response.body);
    // Compares both ways, so a reply streamed when it should not be fails as well.
    ASSERT_EQ(stream != nullptr, c.streamed);
    if (!stream) {
      EXPECT_EQ(body_text(response), text);
      continue;
    }
    EXPECT_EQ(stream->length, text.size());
    // A backend can wait out its hold without a thread.
    EXPECT_TRUE(stream->held_for);
    std::string read;
    std::vector<std::uint8_t> part(64 * 1024);
    for (;;) {
      auto got = stream->read(part);
      ASSERT_TRUE(got);
      // A read of zero bytes marks the end of the body; an error would have failed the assertion
      // above.
      if (*got == 0) break;
      read.append(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    EXPECT_EQ(read, text);
  }
}

// The escape %20 becomes a space in the name, so the answer shows two spaces before "not found". A
// query is not part of the name, and a malformed escape such as %zz is refused with 400.
TEST(IpcWire, CommandNamesArePercentDecodedAndBothUrlFormsWork) {
  TestApp t;
  auto spaced = t.app->request_wait(post("ipc://localhost/take_text%20", "{}"));
  EXPECT_EQ(body_text(spaced), R"("Command take_text  not found")");
  auto other_form =
      t.app->request_wait(post("http://ipc.localhost/take_u64?x=1", R"({"value":3})"));
  EXPECT_EQ(body_text(other_form), "3");
  auto bad_escape = t.app->request_wait(post("ipc://localhost/take_%zz", "{}"));
  EXPECT_EQ(bad_escape.status, 400);
  EXPECT_EQ(body_text(bad_escape), R"("IPC command name is not validly encoded")");
  // Invalid UTF-8 in a name is still answered, with the bytes replaced.
  auto odd = t.app->request_wait(post("ipc://localhost/a%FFb", "{}"));
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // letter b would be read as part of \xBD. The three bytes are U+FFFD, which stands in for the
  // invalid FF.
  EXPECT_EQ(body_text(odd),
            "\"Command a\xEF\xBF\xBD"
            "b not found\"");
}

// A bytes payload has no keys, so a command that wants a named argument fails, while one without
// parameters runs and ignores the body.
TEST(IpcWire, OctetStreamBodiesAreBytesPayloads) {
  TestApp t;
  auto r = t.app->request_wait(
      post("ipc://localhost/take_text", "\x01\x02", "application/octet-stream"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(body_text(r).find("but the IPC call used a bytes payload"), std::string::npos);
  auto none = t.app->request_wait(
      post("ipc://localhost/no_params_here", "\x01", "application/octet-stream"));
  EXPECT_EQ(body_text(none), "null");
}

TEST(IpcWire, PreflightAndOtherMethods) {
  TestApp t;
  auto options = post("ipc://localhost/take_text", "");
  options.method = "OPTIONS";
  auto pre = t.app->request_wait(options);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "Content-Type");
  auto get = post("ipc://localhost/take_text", "");
  get.method = "GET";
  auto refused = t.app->request_wait(get);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_text(refused), R"("IPC requests must use POST")");
  // Neither the preflight nor the refused GET may reach a command body.
  EXPECT_EQ(t.probe->body_calls.load(), 0);
}

TEST(IpcWire, ForeignPagesAreRefusedOverTheWireToo) {
  TestApp t;
  ASSERT_TRUE(t.app->navigate("main", "http://127.0.0.1:8080/"));
  auto r = t.app->request_wait(post("ipc://localhost/take_text", R"({"value":"x"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_text(r), "\"" + std::string(kOriginRefusedText) + "\"");
  // The allowed origin named to the browser is never the foreign one.
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "ostrel://localhost");
  EXPECT_EQ(t.probe->body_calls.load(), 0);
}

// Scheme and host are lowercased, user names and default ports dropped, other ports kept. URLs
// without a usable host, or malformed ones, give "null", which must not count as the application's
// origin.
TEST(IpcWire, OriginOfUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ostrel://localhost/index.html", "ostrel://localhost"},
      {"OSTREL://LocalHost/a?b#c", "ostrel://localhost"},
      {"ostrel://localhost", "ostrel://localhost"},
      {"ostrel://localhost:1/x", "ostrel://localhost:1"},
      {"ostrel://user@localhost/x", "ostrel://localhost"},
      {"ostrel://localhost.evil.example/", "ostrel://localhost.evil.example"},
      {"https://example.com:443/x", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"file:///etc/hosts", "null"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"", "null"},
      {"1http://x/", "null"},
      {"http://x:abc/", "null"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
  EXPECT_TRUE(is_app_origin(origin_of("ostrel://localhost/settings")));
  EXPECT_FALSE(is_app_origin("null"));
}

// The script does nothing on a page without the bridge, thanks to the leading test of
// window.__OSTREL__. Keys keep their order and quotes stay escaped; text that is not valid UTF-8
// gives no script at all.
TEST(IpcWire, EventScriptCallsTheBridgeWithJsonArguments) {
  auto script = event_script("vault:changed", core::OrderedJson{{"relPath", "a\"b.md"}, {"n", 1}});
  ASSERT_TRUE(script);
  EXPECT_EQ(
      *script,
      R"(window.__OSTREL__ && window.__OSTREL__.__emit("vault:changed",{"relPath":"a\"b.md","n":1}))");
  EXPECT_FALSE(event_script("x", core::OrderedJson(std::string("\xff"))));
}

// The page and the native side have to agree on these names: the URL prefix that calls are sent to
// and the header that tells the kind of reply.
TEST(IpcWire, BridgeScriptIsTheInjectedSource) {
  std::string_view script = bridge_script();
  EXPECT_NE(script.find("__OSTREL__"), std::string_view::npos);
  EXPECT_NE(script.find("ipc://localhost/"), std::string_view::npos);
  EXPECT_NE(script.find("Ostrel-Reply"), std::string_view::npos);
}

}  // namespace
}  // namespace ostrel::webview
