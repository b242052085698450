// The conversion slot's life as the host and the page drive it: busy,
// cancel, time-out, the page's calling order and the size limits. The
// print service here writes its file as told; the real print path runs
// under Xvfb in the GTK backend's tests and the conversion window test.
#include "apps/desktop/output/conversion_pdf.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "apps/desktop/output/tests/output_test_app.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/tests/exit_hold.hpp"

namespace ostrel::desktop::output {
namespace {

namespace wv = ostrel::webview;

constexpr const char* kId = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kOtherId = "7ba7b810-9dad-41d1-80b4-00c04fd430c8";

core::Json render_input(const char* id, std::string_view html = "<p>hello</p>") {
  return core::Json{{"requestId", id},
                    {"action", "render"},
                    {"format", "html"},
                    {"bytes", core::base64_encode(html)}};
}

std::string label_of(const char* id) { return std::string(kConversionLabelPrefix) + id; }

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = testing::make_output_app(PrintWaits{}, ConversionTimes{std::chrono::milliseconds(2000),
                                                                  std::chrono::milliseconds(1000)});
    ASSERT_TRUE(out_);
    out_->printing->print = [](const wv::PdfPrintJob& job) -> core::Status<> {
      std::ofstream(job.output_path, std::ios::binary) << "%PDF-1.4\n% printed\n";
      return {};
    };
  }
  // Starts a render on a thread of its own, as the host bridge does.
  std::future<core::Result<core::Json>> start(const core::Json& input) {
    created_ = std::make_shared<std::promise<void>>();
    auto created = created_;
    out_->printing->window_created = [created](const std::string&) {
      try {
        created->set_value();
      } catch (...) {
      }
    };
    auto future = std::async(std::launch::async, [this, input, times = times_] {
      return conversion_pdf_request(out_->app, input, times);
    });
    EXPECT_EQ(created->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future;
  }
  wv::InvokeReply page(const char* id, const std::string& command, const core::OrderedJson& args) {
    return out_->app->invoke_wait(label_of(id), command, args.dump());
  }
  std::unique_ptr<testing::OutputApp> out_;
  std::shared_ptr<std::promise<void>> created_;
  // The program's own limits, which only a hang reaches; a test of the
  // time-outs sets short ones.
  ConversionTimes times_;
};

TEST_F(Conversion, APageTakesItsJobOnceAndItsPdfReachesTheHost) {
  auto running = start(render_input(kId));
  auto job = page(kId, "conversion_pdf_take", core::OrderedJson::object());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(std::get<core::OrderedJson>(*job).dump(),
            core::OrderedJson({{"bytes", core::base64_encode(std::string_view("<p>hello</p>"))},
                               {"format", "html"}})
                .dump());
  EXPECT_EQ(page(kId, "conversion_pdf_take", core::OrderedJson::object()).error(), "unauthorized");
  // Another conversion meanwhile is refused, and this one goes on.
  EXPECT_EQ(conversion_pdf_request(out_->app, render_input(kOtherId)).error(),
            "CONVERSION_PDF_BUSY");
  auto ready = page(kId, "conversion_pdf_ready", {{"docx", false}});
  ASSERT_TRUE(ready) << ready.error();
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  const auto pdf = core::base64_decode((*result)["bytes"].get<std::string>()).value();
  EXPECT_EQ(std::string(pdf.begin(), pdf.end()), "%PDF-1.4\n% printed\n");
  // The window went with the slot; the page's late calls find nothing.
  EXPECT_FALSE(out_->app->webview(label_of(kId)));
  EXPECT_EQ(page(kId, "conversion_pdf_ready", {{"docx", false}}).error(),
            "no webview labelled `" + label_of(kId) + "`");
  ASSERT_EQ(out_->printing->jobs.size(), 1u);
  EXPECT_DOUBLE_EQ(out_->printing->jobs[0].page_width, 595.276);
  EXPECT_DOUBLE_EQ(out_->printing->jobs[0].page_height, 841.89);
  EXPECT_DOUBLE_EQ(out_->printing->jobs[0].margin, 56.693);
  EXPECT_EQ(out_->printing->jobs[0].last_page, 101);
}

TEST_F(Conversion, PageOutcomesAsATable) {
  struct Case {
    const char* what;
    core::OrderedJson ready;
    std::string host;  // the host's outcome: "pdf" or the code
    double margin = 56.693;
  };
  const Case cases[] = {
      {"docx has no margins", {{"docx", true}}, "pdf", 0.0},
      {"smallest page", {{"docx", false}, {"pageWidth", 72}, {"pageHeight", 72}}, "pdf"},
      {"largest page", {{"docx", false}, {"pageWidth", 2000}, {"pageHeight", 2000}}, "pdf"},
      {"too narrow", {{"docx", false}, {"pageWidth", 71.9}}, "CONVERSION_PDF_RENDER_FAILED"},
      {"too tall", {{"docx", false}, {"pageHeight", 2000.1}}, "CONVERSION_PDF_RENDER_FAILED"},
      {"too long to lay out",
       {{"docx", false}, {"error", "page_limit"}},
       "CONVERSION_PDF_PAGE_LIMIT"},
      {"any other page error",
       {{"docx", false}, {"error", "boom"}},
       "CONVERSION_PDF_RENDER_FAILED"},
  };
  for (const auto& c : cases) {
    out_->printing->jobs.clear();
    auto running = start(render_input(kId));
    // Ready before take is refused.
    EXPECT_EQ(page(kId, "conversion_pdf_ready", {{"docx", false}}).error(), "unauthorized");
    ASSERT_TRUE(page(kId, "conversion_pdf_take", core::OrderedJson::object()));
    auto ready = page(kId, "conversion_pdf_ready", c.ready);
    ASSERT_TRUE(ready) << c.what << ": " << ready.error();
    EXPECT_EQ(std::get<core::OrderedJson>(*ready), nullptr) << c.what;
    auto result = running.get();
    EXPECT_EQ(result ? std::string("pdf") : result.error(), c.host) << c.what;
    if (c.host == "pdf") {
      ASSERT_EQ(out_->printing->jobs.size(), 1u) << c.what;
      EXPECT_DOUBLE_EQ(out_->printing->jobs[0].margin, c.margin) << c.what;
    }
  }
  // Without the docx argument the page's call is refused before it runs.
  auto running = start(render_input(kId));
  ASSERT_TRUE(page(kId, "conversion_pdf_take", core::OrderedJson::object()));
  EXPECT_FALSE(page(kId, "conversion_pdf_ready", core::OrderedJson::object()));
  EXPECT_TRUE(page(kId, "conversion_pdf_ready", {{"docx", false}}));
  EXPECT_TRUE(running.get());
}

TEST_F(Conversion, CancelTimeOutAndTheNextRender) {
  auto cancelled = start(render_input(kId));
  core::Json cancel{{"requestId", kId}, {"action", "cancel"}};
  EXPECT_EQ(conversion_pdf_request(out_->app, cancel)->dump(), R"({"cancelled":true})");
  EXPECT_EQ(cancelled.get().error(), "CONVERSION_CANCELLED");
  EXPECT_FALSE(out_->app->webview(label_of(kId)));
  // Nothing running: still an answer.
  EXPECT_EQ(conversion_pdf_request(out_->app, cancel)->dump(), R"({"cancelled":true})");

  // A page that never calls ready: the request's own deadline ends it and
  // the slot is free again.
  times_ = ConversionTimes{std::chrono::milliseconds(4000), std::chrono::milliseconds(2000)};
  auto silent = start(render_input(kId));
  EXPECT_EQ(silent.get().error(), "CONVERSION_PDF_TIMEOUT");
  EXPECT_FALSE(out_->app->webview(label_of(kId)));
  // A print that never finishes: the render's deadline, then the host's.
  out_->printing->print = nullptr;
  auto stuck = start(render_input(kOtherId));
  ASSERT_TRUE(page(kOtherId, "conversion_pdf_take", core::OrderedJson::object()));
  EXPECT_TRUE(page(kOtherId, "conversion_pdf_ready", {{"docx", false}}));
  EXPECT_EQ(stuck.get().error(), "CONVERSION_PDF_TIMEOUT");
}

// The program may exit while a conversion request still waits on its
// page. The request is held at its window until the exit has torn the
// statics down, then times out; its slot must be free after it and the
// child must end cleanly.
TEST(ConversionRequestDeathTest, ARequestStillWaitingAtExitEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> first{true};
        // Left to the exit, as the program's own application is.
        static testing::OutputApp* out = nullptr;
        static ConversionTimes times;
        times.request = std::chrono::milliseconds(1);
        // Armed before the slot table exists.
        static auto& hold = core::testing::ExitHold::arm(1, [] {
          auto next = conversion_pdf_request(out->app, render_input(kOtherId), times);
          if (!next && next.error() == "CONVERSION_PDF_BUSY") std::_Exit(1);
        });
        out = testing::make_output_app(PrintWaits{}, ConversionTimes{}).release();
        if (!out) std::exit(3);
        out->printing->window_created = [](const std::string&) {
          if (first.exchange(false)) hold.park();
        };
        std::thread([app = out->app, share = hold.share()] {
          std::ignore = conversion_pdf_request(app, render_input(kId), times);
        }).detach();
        hold.exit_once_parked();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConversionRequest, ProbeAndMalformedRequests) {
  auto out = testing::make_output_app(PrintWaits{}, ConversionTimes{});
  ASSERT_TRUE(out);
  const wv::AppHandle app = out->app;
  EXPECT_EQ(conversion_pdf_request(app, {{"requestId", kId}, {"action", "probe"}})->dump(),
            R"({"available":true})");
  const std::string exact(kConversionSourceLimit, 'a');
  struct Case {
    const char* what;
    core::Json input;
    std::string code;
  };
  const Case cases[] = {
      {"no id", {{"action", "probe"}}, "CONVERSION_PDF_PROTOCOL"},
      {"not a uuid", {{"requestId", "x"}, {"action", "probe"}}, "CONVERSION_PDF_PROTOCOL"},
      {"unknown action", {{"requestId", kId}, {"action", "print"}}, "CONVERSION_PDF_PROTOCOL"},
      {"unknown format",
       {{"requestId", kId}, {"action", "render"}, {"format", "rtf"}, {"bytes", "YQ=="}},
       "CONVERSION_PDF_PROTOCOL"},
      {"not base64",
       {{"requestId", kId}, {"action", "render"}, {"format", "html"}, {"bytes", "YQ"}},
       "CONVERSION_PDF_PROTOCOL"},
      {"empty",
       {{"requestId", kId}, {"action", "render"}, {"format", "html"}, {"bytes", ""}},
       "CONVERSION_SOURCE_SIZE"},
      {"one byte over",
       {{"requestId", kId},
        {"action", "render"},
        {"format", "docx"},
        {"bytes", core::base64_encode(exact + "a")}},
       "CONVERSION_SOURCE_SIZE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conversion_pdf_request(app, c.input).error(), c.code) << c.what;
  EXPECT_TRUE(conversion_navigation_allowed("ostrel://localhost/conversion-pdf.html"));
  EXPECT_TRUE(conversion_navigation_allowed("ostrel://localhost/conversion-pdf.html?x#y"));
  for (const char* refused :
       {"ostrel://localhost/index.html", "https://example.org/conversion-pdf.html",
        "ostrel://localhost/conversion-pdf.html.evil", "ostrel://evil/conversion-pdf.html"})
    EXPECT_FALSE(conversion_navigation_allowed(refused)) << refused;
}

}  // namespace
}  // namespace ostrel::desktop::output
