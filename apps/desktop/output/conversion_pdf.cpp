/*
 * Turns an HTML or DOCX document, given as base64, into a base64 PDF by letting a hidden window
 * lay it out. render puts a Slot under the window's label, opens the window and blocks on a
 * future; the two commands, called by the page in that window, find the slot by the caller's
 * label, take the job and later fulfil the promise. Ready is admitted once per slot and only after
 * take. The slot table is the one state shared between the threads, and its lock is not held while
 * waiting or printing, so a cancel can come in between.
 */
#include "apps/desktop/output/conversion_pdf.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "platform/core/base64.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/uuid.hpp"
#include "platform/webview/printing.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::desktop::output {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using Outcome = core::Result<core::Json>;

constexpr std::string_view kProtocol = "CONVERSION_PDF_PROTOCOL";
constexpr std::string_view kSourceSize = "CONVERSION_SOURCE_SIZE";
constexpr std::string_view kBusy = "CONVERSION_PDF_BUSY";
constexpr std::string_view kUnavailable = "CONVERSION_PDF_UNAVAILABLE";
constexpr std::string_view kTimeout = "CONVERSION_PDF_TIMEOUT";
constexpr std::string_view kCancelled = "CONVERSION_CANCELLED";
constexpr std::string_view kPageLimit = "CONVERSION_PDF_PAGE_LIMIT";
constexpr std::string_view kRenderFailed = "CONVERSION_PDF_RENDER_FAILED";
constexpr std::string_view kOutputSize = "CONVERSION_OUTPUT_SIZE";
constexpr std::string_view kUnauthorized = "unauthorized";

// Sizes are in points of 1/72 inch, as the margin shows: 20 / 25.4 * 72 = 56.693. The default page
// is thus 210 by 297 mm.
constexpr double kDefaultWidth = 595.276;
constexpr double kDefaultHeight = 841.89;
constexpr double kDefaultMargin = 56.693;  // 20 mm
constexpr double kMinSide = 72;
constexpr double kMaxSide = 2000;
// The default page at 96 units to the inch, rounded up: 595.276 * 96 / 72 = 793.7 and 841.89 * 96
// / 72 = 1122.5.
constexpr int kWindowWidth = 794;
constexpr int kWindowHeight = 1123;

std::string code(std::string_view text) { return std::string(text); }

// One running conversion. Its result is sent at most once, always under the
// table's lock.
struct Slot {
  // Shared with render, which keeps its own copy while it waits. Erasing a slot without sending
  // therefore leaves the waiter to its time-out and does not break the promise.
  std::shared_ptr<std::promise<Outcome>> sender;
  std::optional<core::Json> job;  // {"bytes", "format"} until taken
  // Set when conversion_pdf_ready is admitted, before printing starts, and not when the result is
  // there.
  bool done = false;

  void send(Outcome outcome) {
    // A promise takes one value and throws on a second, so the sender is dropped after the first
    // and later sends do nothing.
    if (!sender) return;
    sender->set_value(std::move(outcome));
    sender.reset();
  }
};

using Slots = core::Guarded<std::map<std::string, Slot, std::less<>>>;

// Never destroyed: a host request may still be waiting on its page, and
// then free its slot, while the program's statics are torn down at exit.
Slots& slots() {
  static auto* table = new Slots();
  return *table;
}

// Cancel and Cleanup may both come here for the same window, so a label that is already gone is
// passed over.
void close_window(const wv::AppHandle& app, const std::string& label) {
  if (app->webview(label)) (void)app->close_window(label);
}

// Armed before the window is built: every exit of a render frees the slot
// and closes the window.
struct Cleanup {
  wv::AppHandle app;
  std::string label;
  ~Cleanup() {
    (void)slots().with([&](auto& table) { table.erase(label); });
    // The slot is erased first, so a command from a window that is still closing finds no slot
    // under its label and is refused.
    close_window(app, label);
  }
};

// The temporary directory of one render, removed with what is in it.
struct Temp {
  fs::path path;
  ~Temp() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

core::Json object_with(const char* key, core::Json value) {
  core::Json out = core::Json::object();
  out[key] = std::move(value);
  return out;
}

// Checks the size on disk before reading, so a file over the limit is never loaded. An empty file
// counts as a size error, while a file that cannot be opened or lacks the PDF signature is a
// render failure.
Outcome read_output(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return core::fail(code(kRenderFailed));
  if (size == 0 || size > kConversionOutputLimit) return core::fail(code(kOutputSize));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return core::fail(code(kRenderFailed));
  if (bytes.size() < 5 || !bytes.starts_with("%PDF-")) return core::fail(code(kRenderFailed));
  return object_with("bytes", core::base64_encode(std::string_view(bytes)));
}

// The page supplies these numbers, so NaN and infinity are refused too. Both bounds are allowed:
// 72 and 2000 pass, 71.9 does not.
bool side_in_range(double side) {
  return std::isfinite(side) && side >= kMinSide && side <= kMaxSide;
}

// Runs inside conversion_pdf_ready and blocks it until the print callback answers or the wait is
// over. Each missing side gets its own default, so a given width may be combined with the default
// height.
Outcome render_pdf(const wv::AppHandle& app, const std::string& label, bool docx,
                   std::optional<double> page_width, std::optional<double> page_height,
                   std::chrono::milliseconds wait) {
  const double width = page_width.value_or(kDefaultWidth);
  const double height = page_height.value_or(kDefaultHeight);
  if (!side_in_range(width) || !side_in_range(height)) return core::fail(code(kRenderFailed));
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(code(kRenderFailed));
  std::error_code error;
  auto temp = std::make_shared<Temp>();
  const fs::path dir = fs::temp_directory_path(error) / ("ostrel-pdf-" + *id);
  // mkdir fails if the name exists in any form, a symbolic link included, so the directory is new,
  // and mode 0700 keeps other users out of it.
  if (error || ::mkdir(dir.c_str(), 0700) != 0) return core::fail(code(kRenderFailed));
  // Set only after mkdir has succeeded. Until then Temp holds an empty path and its destructor
  // removes nothing, so a directory made by someone else is left alone.
  temp->path = dir;
  const fs::path output = dir / "document.pdf";

  auto printing = app->state().try_get<wv::PrintService>();
  if (!printing) return core::fail(code(kUnavailable));
  wv::PdfPrintJob job;
  job.output_path = output.string();
  job.page_width = width;
  job.page_height = height;
  job.margin = docx ? 0.0 : kDefaultMargin;
  job.last_page = kConversionPageLimit;
  // Shared with the callback because printing may end after this function has timed out and
  // returned; the late set_value still needs a live promise.
  auto result = std::make_shared<std::promise<Outcome>>();
  auto answer = result->get_future();
  // The directory lives until printing ends, also past a time-out here.
  auto started = printing->print_to_pdf(label, job, [result, temp, output](core::Status<> done) {
    // The file is read here and not by the waiting thread, because the callback's share of temp is
    // what keeps the directory in place.
    result->set_value(done ? read_output(output) : Outcome(core::fail(code(kRenderFailed))));
  });
  if (!started) return core::fail(code(kUnavailable));
  // Gives up this function's share, so the directory goes when the callback does, whether or not
  // anyone is still waiting.
  temp.reset();
  if (answer.wait_for(wait) != std::future_status::ready) return core::fail(code(kTimeout));
  return answer.get();
}

core::Result<core::Json> render(const wv::AppHandle& app, const std::string& label,
                                const core::Json& input, const ConversionTimes& times) {
  auto sender = std::make_shared<std::promise<Outcome>>();
  auto receiver = sender->get_future();
  core::Json job = core::Json::object();
  // conversion_pdf_request has already checked that both keys are there; render must not be called
  // with unchecked input.
  job["bytes"] = input["bytes"];
  job["format"] = input["format"];
  auto inserted = slots().with([&](auto& table) -> core::Status<> {
    // The test and the insert share one lock, so two requests cannot both find the table empty.
    // Any slot means busy, whatever its label.
    if (!table.empty()) return core::fail(code(kBusy));
    table.emplace(label, Slot{sender, std::move(job), false});
    return {};
  });
  // The outer result tells whether the table could be used at all, the inner one whether the slot
  // was free.
  if (!inserted) return core::fail(code(kUnavailable));
  if (!*inserted) return core::fail(inserted->error());
  // Must come after the insert. A second request with the same requestId is refused as busy, and a
  // Cleanup made earlier would erase the running slot and close its window.
  Cleanup cleanup{app, label};
  auto printing = app->state().try_get<wv::PrintService>();
  if (!printing) return core::fail(code(kUnavailable));
  wv::WindowConfig window;
  window.label = label;
  window.entry = std::string(kConversionPage);
  window.width = kWindowWidth;
  window.height = kWindowHeight;
  window.visible = false;
  window.center = false;
  window.file_drops = false;
  // The job is in the table before the window exists, so the page can take it as soon as it loads.
  if (!printing->create_private_window(window)) return core::fail(code(kUnavailable));
  if (receiver.wait_for(times.request) != std::future_status::ready)
    return core::fail(code(kTimeout));
  return receiver.get();
}

}  // namespace

core::Result<core::Json> conversion_pdf_request(const wv::AppHandle& app, const core::Json& input,
                                                const ConversionTimes& times) {
  // The id becomes part of a window label and the key of the slot, so anything but a UUID is
  // refused before the action is looked at.
  if (!input.is_object() || !input.contains("requestId") || !input["requestId"].is_string() ||
      !core::parse_uuid(input["requestId"].get<std::string>()))
    return core::fail(code(kProtocol));
  const std::string label =
      std::string(kConversionLabelPrefix) + input["requestId"].get<std::string>();
  const core::Json* action = input.contains("action") ? &input["action"] : nullptr;
  // Cancelling an id that has no slot also answers "cancelled". For a running one, send wakes
  // render with the cancel code, and its Cleanup then finds the slot already erased.
  if (action && *action == "cancel") {
    auto removed = slots().with([&](auto& table) {
      auto it = table.find(label);
      if (it == table.end()) return;
      it->second.send(core::fail(code(kCancelled)));
      table.erase(it);
    });
    if (!removed) return core::fail(code(kUnavailable));
    close_window(app, label);
    return object_with("cancelled", true);
  }
  // A probe looks at neither the slot table nor the print service, so it also answers while a
  // conversion runs.
  if (action && *action == "probe") return object_with("available", true);
  if (!action || *action != "render" || !input.contains("format") ||
      !(input["format"] == "html" || input["format"] == "docx") || !input.contains("bytes") ||
      !input["bytes"].is_string())
    return core::fail(code(kProtocol));
  const auto& text = input["bytes"].get_ref<const std::string&>();
  // 8 MiB in base64 is 4 * ceil(8,388,608 / 3) = 11,184,812 characters, so this limit lets every
  // permitted source through and stops longer text before it is decoded. The exact limit is
  // applied to the decoded size below.
  if (text.size() > kConversionBase64Limit) return core::fail(code(kSourceSize));
  // Decoded only for the checks; the job carries the base64 text itself to the page.
  auto decoded = core::base64_decode(text);
  if (!decoded) return core::fail(code(kProtocol));
  if (decoded->empty() || decoded->size() > kConversionSourceLimit)
    return core::fail(code(kSourceSize));
  return render(app, label, input, times);
}

bool conversion_navigation_allowed(std::string_view url) {
  const std::string page = std::string(wv::kAppOrigin) + std::string(kConversionPage);
  if (!url.starts_with(page)) return false;
  const std::string_view rest = url.substr(page.size());
  // The character after the page name must end the path. "/conversion-pdf.html?x" and
  // "/conversion-pdf.html#x" pass, "/conversion-pdf.html2" does not.
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

core::Status<> register_conversion_commands(wv::CommandTable& commands, ConversionTimes times) {
  OSTREL_TRY_VOID(commands.add(
      wv::command("conversion_pdf_take", wv::CommandMode::sync, wv::params(wv::plain_window()),
                  [](const wv::WebviewInfo& caller) -> wv::CommandResult {
                    auto taken = slots().with([&](auto& table) -> core::Result<core::Json> {
                      auto it = table.find(caller.label);
                      // An unknown window and a second take get the same answer.
                      if (it == table.end() || !it->second.job)
                        return core::fail(code(kUnauthorized));
                      core::Json job = std::move(*it->second.job);
                      // Moving out of an optional leaves it engaged, so the reset is what marks
                      // the job as taken: it makes a second take fail and lets
                      // conversion_pdf_ready in.
                      it->second.job.reset();
                      return job;
                    });
                    if (!taken) return wv::reply_failure(code(kUnavailable));
                    if (!*taken) return wv::reply_failure(taken->error());
                    core::OrderedJson out = core::OrderedJson::object();
                    out["bytes"] = (**taken)["bytes"];
                    out["format"] = (**taken)["format"];
                    return wv::reply_json(std::move(out));
                  })));
  return commands.add(wv::command(
      "conversion_pdf_ready", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::optional(wv::text("error")),
                 wv::boolean("docx"), wv::optional(wv::f64("pageWidth")),
                 wv::optional(wv::f64("pageHeight"))),
      [times](const wv::WebviewInfo& caller, const wv::AppHandle& app,
              std::optional<std::string> error, bool docx, std::optional<double> width,
              std::optional<double> height) -> wv::CommandResult {
        auto admitted = slots().with([&](auto& table) -> bool {
          auto it = table.find(caller.label);
          // Refuses a page that never took its job and one that has already reported. Setting done
          // under the same lock keeps a second call out while the first is printing.
          if (it == table.end() || it->second.job || it->second.done) return false;
          it->second.done = true;
          return true;
        });
        if (!admitted) return wv::reply_failure(code(kUnavailable));
        if (!*admitted) return wv::reply_failure(code(kUnauthorized));
        Outcome outcome = core::fail(code(kRenderFailed));
        if (error) {
          // Only "page_limit" has a code of its own; any other text from the page becomes a render
          // failure and is not passed on.
          outcome = core::fail(code(*error == "page_limit" ? kPageLimit : kRenderFailed));
        } else {
          try {
            outcome = render_pdf(app, caller.label, docx, width, height, times.render);
          } catch (...) {
            // The request is left to its own time-out.
            return wv::reply_failure(code(kRenderFailed));
          }
        }
        // Looks the slot up again, since a cancel or time-out may have removed it during printing.
        // The outcome is then dropped, and the page still gets a normal answer.
        auto delivered = slots().with([&](auto& table) {
          auto it = table.find(caller.label);
          if (it != table.end()) it->second.send(std::move(outcome));
        });
        if (!delivered) return wv::reply_failure(code(kUnavailable));
        return wv::reply_null();
      }));
}

}  // namespace ostrel::desktop::output
