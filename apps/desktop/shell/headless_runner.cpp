#include "apps/desktop/shell/headless_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/shell/input_watch.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/blocking_pool.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_repeats.hpp"
#include "platform/core/line_reader.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/headless/headless_app.hpp"
#include "platform/webview/reply_buffers.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;
using namespace std::chrono_literals;

// How long the end of a run waits for background work to let go of the
// application. What is left undone then (a registry log not yet folded)
// loads again at the next open.
constexpr std::chrono::milliseconds kAppReleaseBound = 60s;
// Start-up's deferred work (the hosts' launches, opening ahead) waits until
// the driver's first commands are answered and it has sent nothing for
// this long; at the latest it starts this long after the first command.
constexpr std::chrono::milliseconds kQuietBeforeDeferred = 50ms;
constexpr std::chrono::milliseconds kDeferredBound = 5s;
// How often the loop looks again while it waits for the driver to go quiet.
constexpr int kQuietStepMs = 10;
// Threads that read the input and run the commands sent alone, at most (as
// many as the command pool may run).
constexpr std::size_t kReadingThreads = 256;

using core::Json;
using core::OrderedJson;

// Set by each thread as it takes the reading on, before its first read;
// 0 while no thread reads (the reader runs a command and the input is only
// watched).
std::atomic<pid_t> g_reading_thread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

// The reading comes back to the same few threads command after command:
// each asks the kernel for its id once.
pid_t this_thread_id() {
  thread_local const pid_t self = ::gettid();
  return self;
}

// Serialises whole lines to a stream or a descriptor, one writer at a time.
// On a descriptor a line leaves in one vectored write, so a reader waiting
// on the other end is woken once for it, not for each buffer's worth.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(&out) {}
  explicit LineWriter(int fd) : fd_(fd) {}

  void write(const OrderedJson& line) {
    auto text = core::dump_compact(line);
    if (!text) {
      // Invalid UTF-8 somewhere in a result or payload: say so, keep the id.
      OrderedJson fallback{{"id", line.contains("id") ? line["id"] : OrderedJson(nullptr)},
                           {"error", "reply is not valid UTF-8"}};
      text = core::dump_compact(fallback);
      if (!text) text = R"({"id":null,"error":"reply is not valid UTF-8"})";
    }
    write_text(*text);
  }

  void write_text(std::string_view text) { write_parts({text}); }

  // One line of these pieces, written in turn: a large result is not first
  // gathered into a string of its own size.
  void write_parts(std::initializer_list<std::string_view> parts) { write_locked_parts(parts); }

  void write_locked_parts(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mutex_);
    if (out_ != nullptr) {
      for (std::string_view part : parts) *out_ << part;
      *out_ << '\n';
      out_->flush();
      return;
    }
    if (failed_) return;
    std::array<iovec, kMaxParts + 1> pieces{};
    std::size_t count = 0;
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      pieces.at(count++) = iovec{const_cast<char*>(part.data()), part.size()};
    }
    static const char kLineFeed = '\n';
    pieces.at(count++) = iovec{const_cast<char*>(&kLineFeed), 1};
    // A reader that has gone away (EPIPE) or any other failure ends the
    // output, as a failed stream would.
    failed_ = !core::write_vector(fd_, std::span(pieces.data(), count));
  }

  // One line of `head`, the Base64 of `bytes` and `tail`, encoded a piece at
  // a time as it is written: a file's bytes never stand in memory a second
  // time as text (and a third as a JSON value), and the reader at the other
  // end takes the first pieces while the later ones are encoded.
  void write_base64_line(std::string_view head, std::span<const std::uint8_t> bytes,
                         std::string_view tail) {
    write_locked_base64_line(head, bytes, tail);
  }

 private:
  void write_locked_base64_line(std::string_view head, std::span<const std::uint8_t> bytes,
                                std::string_view tail) {
    std::lock_guard lock(mutex_);
    if (out_ == nullptr && failed_) return;
    std::string piece(core::base64_encoded_size(kBase64Piece), '\0');
    static const char kLineFeed = '\n';
    std::size_t at = 0;
    bool first = true;
    do {
      const std::size_t take = std::min(kBase64Piece, bytes.size() - at);
      const std::size_t length = core::base64_encoded_size(take);
      core::base64_encode_to(bytes.subspan(at, take), piece.data());
      at += take;
      const bool last = at == bytes.size();
      const std::string_view text(piece.data(), length);
      if (out_ != nullptr) {
        if (first) *out_ << head;
        *out_ << text;
        if (last) *out_ << tail << '\n';
      } else {
        std::array<iovec, 4> pieces{};
        std::size_t count = 0;
        const auto add = [&](std::string_view part) {
          if (!part.empty())
            pieces.at(count++) = iovec{const_cast<char*>(part.data()), part.size()};
        };
        if (first) add(head);
        add(text);
        if (last) {
          add(tail);
          add(std::string_view(&kLineFeed, 1));
        }
        if (!core::write_vector(fd_, std::span(pieces.data(), count))) {
          failed_ = true;
          return;
        }
      }
      first = false;
    } while (at < bytes.size());
    if (out_ != nullptr) out_->flush();
  }

  static constexpr std::size_t kMaxParts = 8;
  // Input bytes per encoded piece, a multiple of 3: 1 MiB of text, the
  // widened pipe's size.
  static constexpr std::size_t kBase64Piece = 3 * 256 * 1024;
  std::mutex mutex_;
  std::ostream* out_ = nullptr;
  int fd_ = -1;
  bool failed_ = false;
};

// Counts replies still to come.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    last_done_ = std::chrono::steady_clock::now();
    if (--count_ == 0) idle_.notify_all();
  }
  // No command in flight, and none answered within the last `quiet`.
  bool quiet_for(std::chrono::steady_clock::duration quiet) {
    std::lock_guard lock(mutex_);
    return count_ == 0 && std::chrono::steady_clock::now() - last_done_ >= quiet;
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
  std::chrono::steady_clock::time_point last_done_{};
};

OrderedJson input_error(std::string_view message, OrderedJson id = nullptr) {
  return OrderedJson{{"id", std::move(id)},
                     {"error", "invalid input line: " + std::string(message)}};
}

OrderedJson reply_line(const OrderedJson& id, const wv::InvokeReply& reply) {
  if (!reply) return OrderedJson{{"id", id}, {"error", reply.error()}};
  if (const auto* raw = std::get_if<wv::RawBytes>(&*reply)) {
    return OrderedJson{{"id", id}, {"bytes", core::base64_encode(raw->bytes)}};
  }
  return OrderedJson{{"id", id}, {"ok", std::get<OrderedJson>(*reply)}};
}

// A headless-only control line scripting the next folder or file dialog:
//   {"dialogAnswer": ["/chosen/path", …]} | {"dialogAnswer": null} (cancelled)
//   | {"dialogAnswer": {"error": "<text>"}}
// Answers are used in the order given; the line itself gets no reply.
std::optional<core::Result<wv::DialogAnswer>> dialog_answer_line(const Json& root) {
  if (!root.is_object() || !root.contains("dialogAnswer") || root.contains("command")) {
    return std::nullopt;
  }
  const Json& answer = root["dialogAnswer"];
  if (answer.is_null()) return core::Result<wv::DialogAnswer>(wv::DialogCancelled{});
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    return core::Result<wv::DialogAnswer>(wv::DialogError{answer["error"].get<std::string>()});
  }
  if (answer.is_array()) {
    std::vector<std::string> paths;
    for (const auto& p : answer) {
      if (!p.is_string())
        return core::Result<wv::DialogAnswer>(core::fail("\"dialogAnswer\" paths must be strings"));
      paths.push_back(p.get<std::string>());
    }
    return core::Result<wv::DialogAnswer>(std::move(paths));
  }
  return core::Result<wv::DialogAnswer>(
      core::fail("\"dialogAnswer\" must be a list of paths, null or {\"error\": text}"));
}

// A headless-only control line adding a webview window of that label, as a
// second window of the application would: {"addWebview": "<label>"}.
std::optional<std::string> add_webview_line(const Json& root) {
  if (!root.is_object() || root.contains("command")) return std::nullopt;
  auto it = root.find("addWebview");
  if (it == root.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A headless-only control line reloading the page of a webview, as the
// user's reload would: {"reload": "<label>"}.
std::optional<std::string> reload_line(const Json& root) {
  if (!root.is_object() || root.contains("command")) return std::nullopt;
  auto it = root.find("reload");
  if (it == root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct ParsedLine {
  OrderedJson id;
  std::string window;
  std::string command;
};

core::Result<ParsedLine> parse_line(const Json& root) {
  if (!root.is_object()) return core::fail("expected a JSON object");
  if (!root.contains("id")) return core::fail("missing \"id\"");
  ParsedLine out;
  out.id = OrderedJson(root["id"]);
  auto command = root.find("command");
  if (command == root.end() || !command->is_string()) {
    return core::fail("\"command\" must be a string");
  }
  out.command = command->get<std::string>();
  out.window = "main";
  if (auto window = root.find("window"); window != root.end() && !window->is_null()) {
    if (!window->is_string()) return core::fail("\"window\" must be a string");
    out.window = window->get<std::string>();
  }
  return out;
}

// A line split at its top level without a value tree of its "args": the
// other members (small) as values, the arguments as the span of text they
// were sent as, which the command decodes on its own thread.
struct SplitLine {
  Json root;
  std::optional<std::pair<std::size_t, std::size_t>> args;  // offset, length
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && json_space(text[at])) ++at;
  return at;
}

// Past the string starting at `at` (its opening quote). A quote after an
// odd run of backslashes is escaped; the run never reaches past the opening
// quote. Quotes are found with memchr: a text payload is most of a line.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at;;) {
    at = text.find('"', at);
    std::size_t backslashes = 0;
    while (text[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
    ++at;
  }
}

// Past the value starting at `at`.
std::size_t skip_value(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first == '"') return skip_string(text, at);
  if (first != '{' && first != '[') {
    while (at < text.size() && !json_space(text[at]) && text[at] != ',' && text[at] != '}' &&
           text[at] != ']')
      ++at;
    return at;
  }
  std::size_t depth = 0;
  do {
    const char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++at;
  } while (depth > 0);
  return at;
}

// The text of a string token of a validated line when it holds no escape:
// then it is the string's value as it stands, and the small members (every
// key, the command, the window) need no parser of their own.
std::optional<std::string_view> plain_string(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

// `line` has passed validate_json: the scan relies on it being well formed.
core::Result<SplitLine> split_line(std::string_view line) {
  SplitLine out;
  std::size_t at = skip_space(line, 0);
  if (line[at] != '{') {
    auto root = core::parse_json(line);
    if (!root) return core::fail(root.error().message);
    out.root = std::move(*root);
    return out;
  }
  out.root = Json::object();
  bool args_seen = false;
  at = skip_space(line, at + 1);
  while (line[at] != '}') {
    const std::size_t key_end = skip_string(line, at);
    const std::string_view key_token = line.substr(at, key_end - at);
    std::string key;
    if (auto plain = plain_string(key_token)) {
      key = *plain;
    } else {
      auto parsed = core::parse_json(key_token);
      if (!parsed) return core::fail(parsed.error().message);
      key = parsed->get<std::string>();
    }
    const std::size_t value_at = skip_space(line, skip_space(line, key_end) + 1);
    const std::size_t value_end = skip_value(line, value_at);
    const std::string_view value = line.substr(value_at, value_end - value_at);
    // The line's own members are each given once, even where a repeat
    // inside the arguments let the line through.
    if (out.root.contains(key) || (key == "args" && args_seen))
      return core::fail(std::string("duplicate object key"));
    if (key == "args") {
      args_seen = true;
      if (value != "null") out.args = std::pair{value_at, value.size()};
    } else {
      if (auto plain = plain_string(value)) {
        out.root[key] = std::string(*plain);
      } else {
        auto parsed = core::parse_json(value);
        if (!parsed) return core::fail(parsed.error().message);
        out.root[key] = std::move(*parsed);
      }
    }
    at = skip_space(line, value_end);
    if (line[at] == ',') at = skip_space(line, at + 1);
  }
  return out;
}

// The "id" member of a line that is not valid JSON, when its top level
// still reads as an object whose "id" value parses by itself (a bad escape
// or byte inside another member's string, a line cut short after the id),
// so the caller waiting on that id is answered. None when the id cannot be
// told: no object, an id that is itself malformed, or a second "id".
std::optional<OrderedJson> readable_id(std::string_view line) {
  // Past the string opening at `at`, or npos when it never closes.
  const auto string_end = [&](std::size_t at) -> std::size_t {
    for (++at; at < line.size(); ++at) {
      if (line[at] == '\\') {
        ++at;
      } else if (line[at] == '"') {
        return at + 1;
      }
    }
    return std::string_view::npos;
  };
  // Past the value starting at `at`, or npos when it is cut short.
  const auto value_end = [&](std::size_t at) -> std::size_t {
    std::size_t depth = 0;
    while (at < line.size()) {
      const char c = line[at];
      if (c == '"') {
        at = string_end(at);
        if (at == std::string_view::npos) return at;
        if (depth == 0) return at;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return at;
        if (--depth == 0) return at + 1;
      } else if (depth == 0 && (c == ',' || json_space(c))) {
        return at;
      }
      ++at;
    }
    return depth == 0 ? at : std::string_view::npos;
  };
  std::optional<OrderedJson> id;
  std::size_t at = skip_space(line, 0);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  at = skip_space(line, at + 1);
  while (at < line.size() && line[at] == '"') {
    const std::size_t key_end = string_end(at);
    if (key_end == std::string_view::npos) break;
    auto key = core::parse_json(line.substr(at, key_end - at));
    at = skip_space(line, key_end);
    if (at >= line.size() || line[at] != ':') break;
    at = skip_space(line, at + 1);
    const std::size_t end = value_end(at);
    if (end == std::string_view::npos || end == at) break;
    if (key && key->is_string() && key->get<std::string>() == "id") {
      if (id) return std::nullopt;
      auto value = core::parse_ordered_json(line.substr(at, end - at));
      if (!value) return std::nullopt;
      id = std::move(*value);
    }
    at = skip_space(line, end);
    if (at >= line.size() || line[at] != ',') break;
    at = skip_space(line, at + 1);
  }
  return id;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A pipe's buffer grown to hold a large line whole; anything else (a
// file, a terminal, a refusal past the system's limit) is left as it is.
void widen_pipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kHeadlessPipeBytes) (void)::fcntl(fd, F_SETPIPE_SZ, kHeadlessPipeBytes);
}

// Whether a read of fd would return at once: bytes, the end or an error.
bool input_waiting(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

void report_startup_failure(std::ostream& err, std::string_view error) {
  err << "ostrel-desktop: start-up failed: " << error << '\n';
}

// Writes the reply line of one invocation.
void write_reply(LineWriter& writer, const OrderedJson& id, wv::InvokeReply reply) {
  if (reply) {
    if (const auto* raw = std::get_if<wv::RawBytes>(&*reply)) {
      // The reply_line form, with the Base64 text streamed in.
      auto id_text = core::dump_compact(id);
      const std::string head =
          "{\"id\":" + (id_text ? *id_text : std::string("null")) + ",\"bytes\":\"";
      writer.write_base64_line(head, raw->bytes, "\"}");
      return;
    }
    if (auto* json = std::get_if<wv::JsonText>(&*reply)) {
      // Spliced as it is: a large result never becomes a DOM here.
      // A line break in JSON text is whitespace (one in a string is
      // escaped), and a text may break its lines for its readers
      // (a dataset snapshot does): a space keeps it one line.
      // Looked for with memchr: a listing of a large vault writes
      // megabytes with none, and a byte-wise pass cost more than
      // the rest of the reply's way out.
      for (char *at = json->text.data(), *end = at + json->text.size();
           (at = static_cast<char*>(std::memchr(at, '\n', end - at))) != nullptr;)
        *at++ = ' ';
      auto id_text = core::dump_compact(id);
      writer.write_parts(
          {"{\"id\":", id_text ? std::string_view(*id_text) : std::string_view("null"),
           ",\"ok\":", json->text, "}"});
      wv::recycle_reply_buffer(std::move(json->text));
      return;
    }
    // A value is written as its own text beside the id: the line is
    // never built as a second copy of the value to be written.
    if (const auto* value = std::get_if<OrderedJson>(&*reply)) {
      auto id_text = core::dump_compact(id);
      auto text = core::dump_compact(*value);
      if (id_text && text) {
        writer.write_parts({"{\"id\":", *id_text, ",\"ok\":", *text, "}"});
        return;
      }
    }
  }
  writer.write(reply_line(id, reply));
}

// The reading of the input, passed from thread to thread: one thread at a
// time holds it and reads the next line. An invocation bound for a pool
// thread, sent when no other line waits to be read, runs on the thread that
// read it: its reply then waits for no other thread to wake. Meanwhile the
// input is watched: a line that comes while the command runs wakes the
// watch, which passes the reading to a thread of the reading pool, so the
// next line is still read while it runs; with none, the same thread takes
// the reading back and reads on, and no other thread has woken for the
// command. An input the watch cannot watch (a file) passes the reading to
// a reading thread before the command runs instead. Lines that come
// together are each handed to the pool, so none waits for the one before
// it to start.
class Session {
 public:
  Session(std::shared_ptr<wv::HeadlessApp> app, int in_fd, std::shared_ptr<LineWriter> writer,
          std::ostream& err)
      : app_(std::move(app)),
        deferred_(app_->deferred_start()),
        writer_(std::move(writer)),
        err_(err),
        in_fd_(in_fd),
        reader_(in_fd, kHeadlessLineLimit),
        readers_(core::BlockingPool::Options{.max_threads = kReadingThreads,
                                             .thread_name = "ostrel-pool"}) {}

  // Reads and serves the input here, on the calling thread, until the
  // reading passes to a thread of the reading pool or the input ends, then
  // waits for its end: the status of the reading. The first line then
  // waits for no thread to start.
  int read_to_end() {
    read_lines();
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [&] { return ended_; });
    return status_;
  }

  // Once every reply is written: no thread of the reading pool or the
  // watch is left.
  void stop_reading() {
    watch_.stop();
    readers_.shutdown();
  }

  std::shared_ptr<wv::HeadlessApp>& app() { return app_; }
  Pending& pending() { return *pending_; }
  void release() { deferred_->release(); }

 private:
  // Serves lines until the input ends or the reading is handed on.
  // On a thread of the reading pool nobody would hear of an exception: one
  // that escapes while this thread still reads ends the input as a failed
  // read does.
  void read_lines() {
    g_reading_thread.store(this_thread_id());
    bool handed_on = false;
    try {
      serve_lines(handed_on);
    } catch (const std::exception& e) {
      if (handed_on) return;
      err_ << "ostrel-desktop: cannot serve standard input: " << e.what() << '\n';
      end(1);
    }
  }

  void serve_lines(bool& handed_on) {
    for (;;) {
      if (!invoked_ && !reader_.buffered() && !input_waiting(in_fd_)) release();
      // Before the release, only ever decided here with no line read and not
      // yet taken: a line already sent is taken before anything is released.
      while (invoked_ && !deferred_->released() && !reader_.buffered()) {
        pollfd ready{in_fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kQuietStepMs);
        if (polled > 0 || (polled < 0 && errno != EINTR)) break;
        if (pending_->quiet_for(kQuietBeforeDeferred) ||
            std::chrono::steady_clock::now() - first_invoked_ >= kDeferredBound) {
          release();
        }
      }
      auto next = reader_.next();
      if (!next) {
        if (next.error().kind == core::LineError::Kind::too_long) {
          writer_->write(input_error("line exceeds the length limit"));
          continue;
        }
        err_ << "ostrel-desktop: cannot read standard input: "
             << std::strerror(next.error().error_number) << '\n';
        end(1);
        return;
      }
      if (!*next) {
        end(0);
        return;
      }
      if (serve_line((*next)->text, handed_on)) return;
    }
  }

  // True when the reading was handed on to another thread.
  bool serve_line(std::string& line, bool& handed_on) {
    if (blank(line)) return false;
    // Checked whole once, at parser speed and with no value tree; the
    // control lines and invocations are told apart on the small members.
    auto valid = core::validate_json(line);
    // A key repeated inside the arguments is the command's to answer (a
    // record's decoder names it): the line is checked again without that
    // rule, which still holds for the line's own members.
    if (!valid && valid.error().kind == core::JsonParseError::Kind::duplicate_key) {
      auto repeated = core::find_repeated_key(line);
      core::JsonParseOptions repeats_allowed;
      repeats_allowed.reject_duplicate_keys = false;
      if (repeated && repeated->within == "args" && core::validate_json(line, repeats_allowed))
        valid = {};
    }
    if (!valid) {
      // A line that is not JSON at all may still name its id; a duplicate
      // key or deep nesting is refused as the whole line it is.
      OrderedJson id = nullptr;
      if (valid.error().kind == core::JsonParseError::Kind::syntax) {
        if (auto readable = readable_id(line)) id = std::move(*readable);
      }
      writer_->write(input_error(valid.error().message, std::move(id)));
      return false;
    }
    auto split = split_line(line);
    if (!split) {
      writer_->write(input_error(split.error()));
      return false;
    }
    const Json& root = split->root;
    if (auto label = add_webview_line(root)) {
      wv::WebviewInfo info;
      info.label = *label;
      info.window_label = *label;
      app_->add_webview(std::move(info));
      return false;
    }
    if (auto label = reload_line(root)) {
      (void)app_->reload(*label);
      return false;
    }
    if (auto answer = dialog_answer_line(root)) {
      if (*answer) {
        app_->queue_dialog_answer(std::move(**answer));
      } else {
        writer_->write(input_error(answer->error()));
      }
      return false;
    }
    auto parsed = parse_line(root);
    if (!parsed) {
      writer_->write(input_error(parsed.error()));
      return false;
    }
    // The arguments keep the line's storage: cut down to their span, moved.
    // What comes before them turns into white space, which JSON allows,
    // rather than shifting the whole text to the front.
    std::string args = "{}";
    if (split->args) {
      line.resize(split->args->first + split->args->second);
      std::fill_n(line.begin(), split->args->first, ' ');
      args = std::move(line);
    }
    if (!invoked_) first_invoked_ = std::chrono::steady_clock::now();
    invoked_ = true;
    pending_->add();
    // Past this hand-over another thread may read: this one touches none
    // of the reading's state again unless it takes the reading back. With
    // the watch, a line already waiting fires it at once.
    std::optional<wv::RunNextHere> here;
    RunHere run{.line = ++lines_invoked_};
    if (!reader_.buffered() && (watch_.usable() || !input_waiting(in_fd_)))
      here.emplace([this, &handed_on, &run] {
        run.released = let_go_of_reading();
        return handed_on = run.released != Released::no;
      });
    RunHere* const outer = std::exchange(t_run_here, &run);
    app_->invoke(parsed->window, std::move(parsed->command), wv::JsonPayload{std::move(args)},
                 [this, line = run.line, writer = writer_, pending = pending_,
                  id = std::move(parsed->id)](wv::InvokeReply reply) {
                   // Answered here, inside its run: the reading is taken
                   // back before the reply leaves, so the driver's next
                   // line, sent once it has the reply, finds it held.
                   if (t_run_here != nullptr && t_run_here->line == line)
                     take_back_reading(*t_run_here);
                   write_reply(*writer, id, std::move(reply));
                   pending->done();
                 });
    t_run_here = outer;
    if (!here || !here->ran()) return false;
    take_back_reading(run);
    if (!run.taken_back) return true;
    handed_on = false;
    return false;
  }

  // How the reading was let go of for a command run here.
  enum class Released { no, watched, handed_on };
  struct RunHere {
    std::uint64_t line = 0;  // which invocation, counted by the reader
    Released released = Released::no;
    bool tried = false;
    bool taken_back = false;
  };
  // The line whose command runs on this thread now, while it runs.
  static thread_local RunHere* t_run_here;

  // Takes the reading back from the watch, once: unless a line came while
  // the command ran (the watch has handed the reading on), this thread
  // reads on.
  void take_back_reading(RunHere& run) {
    if (run.released != Released::watched || std::exchange(run.tried, true)) return;
    if (!reading_free_.exchange(false, std::memory_order_acq_rel)) return;
    watch_.disarm();
    g_reading_thread.store(this_thread_id());
    run.taken_back = true;
  }

  // Lets go of the reading while this thread runs a command: to the watch,
  // which hands it on only if input comes, else to a thread of the
  // reading pool at once; `no` (the command is then posted and this thread
  // reads on) when neither can take it.
  Released let_go_of_reading() {
    if (watch_.usable()) {
      // No thread reads until one takes the reading: a SIGTERM then has
      // no read to interrupt and the next read sees the end.
      g_reading_thread.store(0);
      reading_free_.store(true, std::memory_order_release);
      if (watch_.arm()) return Released::watched;
      // Not armed: unless a late wake of the watch took it meanwhile, the
      // reading is handed on as without a watch.
      if (!reading_free_.exchange(false, std::memory_order_acq_rel)) return Released::handed_on;
      g_reading_thread.store(this_thread_id());
    }
    return hand_on_reading() ? Released::handed_on : Released::no;
  }

  // The watch saw input while the reading was let go of: the reading goes
  // to a thread of the reading pool (here when none starts).
  void input_came() {
    if (!reading_free_.exchange(false, std::memory_order_acq_rel)) return;
    if (!readers_.post([this] { read_lines(); })) read_lines();
  }

  // Passes the reading to a thread of the reading pool. False, and the
  // command is posted as before, when no thread is free and no more may
  // start: commands that hold every thread never stop the reading.
  bool hand_on_reading() {
    if (readers_.idle_count() == 0 && readers_.thread_count() >= kReadingThreads) return false;
    return readers_.post([this] { read_lines(); }).has_value();
  }

  void end(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
    ended_ = true;
    ended_cv_.notify_all();
  }

  std::shared_ptr<wv::HeadlessApp> app_;
  const std::shared_ptr<wv::DeferredStart> deferred_;
  const std::shared_ptr<LineWriter> writer_;
  std::ostream& err_;
  const int in_fd_;
  const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  // The reading's state, touched by the thread that holds the reading.
  core::LineReader reader_;
  // Set while the reading is let go of to the watch, until a thread takes
  // it (the watch's on input, or the reader back from its command).
  std::atomic<bool> reading_free_{false};
  bool invoked_ = false;
  std::uint64_t lines_invoked_ = 0;
  std::chrono::steady_clock::time_point first_invoked_{};
  // The end of the input, told to the thread that waits for it.
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  int status_ = 0;
  // Last: its threads stop before what they use goes.
  core::BlockingPool readers_;
  // After the pool it hands the reading to: stops first.
  InputWatch watch_{in_fd_, [this] { input_came(); }};
};

thread_local Session::RunHere* Session::t_run_here = nullptr;

int serve(wv::AppSpec spec, int in_fd, const std::shared_ptr<LineWriter>& writer, std::ostream& err,
          std::function<void()> end_input) {
  // The work start-up defers (the hosts' launches, opening ahead) waits
  // until the driver's first commands are answered, so that it does not
  // take the processor from them (a search asked for right after the Home
  // vault's resolution included); it starts at once when no command is
  // waiting, and a command that waits for a piece of it starts it then.
  auto built = wv::HeadlessApp::build(std::move(spec), wv::HeadlessApp::DeferredRelease::by_driver);
  if (!built) {
    report_startup_failure(err, built.error());
    return 1;
  }
  std::shared_ptr<wv::HeadlessApp> app = std::move(*built);
  if (end_input) app->set_abandon_observer([end_input](const std::string&) { end_input(); });
  app->set_event_observer([writer](const wv::RecordedEvent& event) {
    writer->write(OrderedJson{
        {"event", event.event},
        {"window", event.target.empty() ? OrderedJson(nullptr) : OrderedJson(event.target)},
        {"payload", event.payload}});
  });
  Session session(std::move(app), in_fd, writer, err);
  const int status = session.read_to_end();
  // An input that ended (or failed) before any answer: the run still
  // starts what start-up started, and ends it in order.
  session.release();
  session.pending().wait_idle();
  session.stop_reading();
  app = std::move(session.app());
  app->set_event_observer(nullptr);
  app->set_abandon_observer(nullptr);
  const auto abandoned = app->abandoned_startup();
  // A task that answered its line may still hold the application for a
  // moment; the caller ends the process next, so what the application owns
  // (open vaults folding their registry logs) is destroyed here first.
  if (!wv::HeadlessApp::destroy_here(std::move(app), kAppReleaseBound))
    err << "ostrel-desktop: background work still holds the application; ending without it\n";
  if (abandoned) {
    report_startup_failure(err, *abandoned);
    return 1;
  }
  return status;
}

}  // namespace

pid_t headless_reading_thread() { return g_reading_thread.load(); }

int run_headless(wv::AppSpec spec, int in_fd, std::ostream& out, std::ostream& err,
                 std::function<void()> end_input) {
  return serve(std::move(spec), in_fd, std::make_shared<LineWriter>(out), err,
               std::move(end_input));
}

int run_headless(wv::AppSpec spec, int in_fd, int out_fd, std::ostream& err,
                 std::function<void()> end_input) {
  widen_pipe(in_fd);
  widen_pipe(out_fd);
  return serve(std::move(spec), in_fd, std::make_shared<LineWriter>(out_fd), err,
               std::move(end_input));
}

}  // namespace ostrel::desktop
