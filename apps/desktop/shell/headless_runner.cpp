#include "apps/desktop/shell/headless_runner.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/base64.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;
using core::Json;
using core::OrderedJson;

// Serialises whole lines to out, one writer at a time.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}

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

  void write_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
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
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

OrderedJson input_error(std::string_view message) {
  return OrderedJson{{"id", nullptr}, {"error", "invalid input line: " + std::string(message)}};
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

struct ParsedLine {
  OrderedJson id;
  std::string window;
  std::string command;
  std::string args;  // compact JSON text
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
  Json args = Json::object();
  if (auto found = root.find("args"); found != root.end() && !found->is_null()) args = *found;
  auto text = core::dump_compact(args);
  if (!text) return core::fail(text.error());
  out.args = std::move(*text);
  return out;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

int run_headless(wv::AppSpec spec, int in_fd, std::ostream& out, std::ostream& err) {
  auto built = wv::HeadlessApp::build(std::move(spec));
  if (!built) {
    err << "ostrel-desktop: start-up failed: " << built.error() << '\n';
    return 1;
  }
  std::shared_ptr<wv::HeadlessApp> app = *built;
  auto writer = std::make_shared<LineWriter>(out);
  auto pending = std::make_shared<Pending>();
  app->set_event_observer([writer](const wv::RecordedEvent& event) {
    writer->write(OrderedJson{
        {"event", event.event},
        {"window", event.target.empty() ? OrderedJson(nullptr) : OrderedJson(event.target)},
        {"payload", event.payload}});
  });

  core::LineReader reader(in_fd, kHeadlessLineLimit);
  int status = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      if (next.error().kind == core::LineError::Kind::too_long) {
        writer->write(input_error("line exceeds the length limit"));
        continue;
      }
      err << "ostrel-desktop: cannot read standard input: "
          << std::strerror(next.error().error_number) << '\n';
      status = 1;
      break;
    }
    if (!*next) break;
    const std::string& line = (*next)->text;
    if (blank(line)) continue;
    // Parsed once; the control lines and invocations are told apart on it.
    auto root = core::parse_json(line);
    if (!root) {
      writer->write(input_error(root.error().message));
      continue;
    }
    if (auto label = add_webview_line(*root)) {
      wv::WebviewInfo info;
      info.label = *label;
      info.window_label = *label;
      app->add_webview(std::move(info));
      continue;
    }
    if (auto answer = dialog_answer_line(*root)) {
      if (*answer) {
        app->queue_dialog_answer(std::move(**answer));
      } else {
        writer->write(input_error(answer->error()));
      }
      continue;
    }
    auto parsed = parse_line(*root);
    if (!parsed) {
      writer->write(input_error(parsed.error()));
      continue;
    }
    pending->add();
    app->invoke(parsed->window, std::move(parsed->command),
                wv::JsonPayload{std::move(parsed->args)},
                [writer, pending, id = std::move(parsed->id)](wv::InvokeReply reply) {
                  if (reply) {
                    if (const auto* json = std::get_if<wv::JsonText>(&*reply)) {
                      // Spliced as it is: a large result never becomes a DOM here.
                      auto id_text = core::dump_compact(id);
                      writer->write_text("{\"id\":" + id_text.value_or("null") +
                                         ",\"ok\":" + json->text + "}");
                      pending->done();
                      return;
                    }
                  }
                  writer->write(reply_line(id, reply));
                  pending->done();
                });
  }
  pending->wait_idle();
  app->set_event_observer(nullptr);
  return status;
}

}  // namespace ostrel::desktop
