// A saved signal's images downloaded from nginx on loopback and cached one
// at a time, over the real store and transport: all three cached and a
// repeat fetching nothing; a missing image skipped and asked for again on
// the next call; a revision moved in the middle giving
// "feed_source_changed" with the earlier images kept; a permit lapsing
// between two images, and the repeat fetching only the rest.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "apps/desktop/feeds/article.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "contexts/feed/application/service.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::feeds::article {
namespace {

using feed::Json;
using feed::JsonResult;

// Lapses when told to.
class Permit final : public feed::EffectPermit {
 public:
  // Fails with the code the lapsed-permit test expects back from read_images once `lapsed` is set.
  core::Status<> current() const override {
    if (lapsed) return core::fail(std::string("feed_generation_unavailable"));
    return {};
  }
  // Runs the action whatever `lapsed` says, so a lapse is noticed only by code that asks
  // current().
  JsonResult effect(const std::function<JsonResult()>& action) const override { return action(); }
  // Public and plain so that a test's hook can flip it while read_images holds the permit by const
  // reference.
  bool lapsed = false;
};

// The real store, counting the image commits that succeeded.
class CountingRepository final : public feed::FeedRepository {
 public:
  explicit CountingRepository(std::unique_ptr<feed::FeedRepository> inner)
      : inner_(std::move(inner)) {}
  JsonResult read(std::string_view method, const Json& input) override {
    return inner_->read(method, input);
  }
  JsonResult commit(std::string_view method, const Json& input,
                    const feed::EffectPermit& permit) override {
    // The inner commit runs first, so the hook fires with the image already stored, and the caller
    // still gets that commit's result whatever the hook changes.
    auto done = inner_->commit(method, input, permit);
    // Failed commits and other methods are passed through uncounted; the preview and confirm
    // commits made by clip() leave the count at 0.
    if (done && method == "feed.images.cache") {
      ++image_commits;
      if (after_image_commit) after_image_commit();
    }
    return done;
  }
  // May be left empty: it is tested before each call, since calling an empty std::function throws.
  std::function<void()> after_image_commit;
  int image_commits = 0;

 private:
  std::unique_ptr<feed::FeedRepository> inner_;
};

// The real transport with a hook after every answered request.
class HookedTransport final : public feed::FeedTransport {
 public:
  explicit HookedTransport(std::shared_ptr<feed::FeedTransport> inner) : inner_(std::move(inner)) {}
  core::Result<feed::FeedResponse> get(std::string_view url, const Json& cursor,
                                       std::uint64_t max_bytes,
                                       const feed::EffectPermit& permit) override {
    auto response = inner_->get(url, cursor, max_bytes, permit);
    // Counts every attempt, answered well or not, so a 404 adds one as well. The hook gets the
    // number starting at 1 and runs before the caller sees the response.
    ++gets;
    if (after_get) after_get(gets);
    return response;
  }
  std::function<void(int)> after_get;
  int gets = 0;

 private:
  std::shared_ptr<feed::FeedTransport> inner_;
};

// The explicit length is needed because the literal holds NUL bytes, at which a plain C string
// would end. It adds up as 8 bytes of signature, 4 of chunk length and 4 of "IHDR", making 16; the
// tag then makes each file's bytes differ.
std::string png(char tag) { return std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + tag; }

class ReadImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listening());
    // Only these three exist under the web root; any other name, such as gone.png, is answered
    // with 404.
    for (char tag : {'a', 'b', 'c'})
      std::ofstream(server.www() / (std::string(1, tag) + ".png"), std::ios::binary) << png(tag);
    auto repository = feed::SqliteFeedRepository::open(dir.path());
    ASSERT_TRUE(repository) << repository.error();
    feed::FeedHttpOptions options;
    options.address_allowed = [](const network::IpAddress& a) { return a.text() == "127.0.0.1"; };
    // Names are settled here without real DNS: img.test gives loopback, the one address the filter
    // above accepts, and any other host fails.
    options.resolver = [](const std::string& host, const std::function<core::Status<>()>&)
        -> core::Result<std::vector<network::IpAddress>> {
      if (host == "img.test") return std::vector{*network::parse_ip_literal("127.0.0.1")};
      return core::fail(std::string("dns_failure"));
    };
    // The fixture keeps its own typed pointers to both wrappers it hands to the service, so hooks
    // set and counts read by a test belong to the very objects in use.
    transport = std::make_shared<HookedTransport>(std::make_shared<feed::PublicFeedHttp>(options));
    store = std::make_shared<CountingRepository>(std::move(*repository));
    service = std::make_shared<feed::FeedService>(store, transport,
                                                  std::make_shared<feed::SyndicationParser>());
  }

  std::string url(const std::string& name) const {
    return "http://img.test:" + std::to_string(server.port) + "/" + name;
  }
  // A saved web clip whose image sources are `names` under asset ids i1...
  std::string clip(const std::vector<std::string>& names) {
    Json sources = Json::array();
    // Asset ids count from 1 in the order of `names`: {"a.png", "gone.png"} gives i1 for a.png and
    // i2 for gone.png.
    for (std::size_t i = 0; i < names.size(); ++i)
      sources.push_back(Json{{"assetId", "i" + std::to_string(i + 1)}, {"url", url(names[i])}});
    Permit permit;
    auto& repository = service->repository();
    // The preview is written straight to the store instead of being fetched, so page.html need not
    // exist on the server and `gets` is still 0 when a test first calls read_images.
    EXPECT_TRUE(repository.commit("feed.web_clip.preview.store",
                                  {{"id", "preview-1"},
                                   {"preview", {{"title", "Harbour"}, {"url", url("page.html")}}},
                                   {"imageSources", sources}},
                                  permit));
    auto made = repository.commit("feed.web_clip.confirm", {{"previewId", "preview-1"}}, permit);
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)["id"].get<std::string>() : std::string();
  }
  // Shows what the store holds for the signal without going through read_images, so a test can
  // look at the images kept after a failed call.
  Json cached(const std::string& signal) {
    Permit permit;
    return *service->read("feed.web_clip.read_images", Json{{"signalId", signal}}, permit);
  }
  // Counted once every request the transport made has reached the log.
  std::size_t served(const std::string& name, int status = 200) const {
    EXPECT_TRUE(server.logged(static_cast<std::size_t>(transport->gets)));
    // The status is part of the searched text, so a 404 for the same name is not counted as a 200.
    return server.count("img.test /" + name + " " + std::to_string(status));
  }
  static std::string data_url(char tag) {
    return "data:image/png;base64," + core::base64_encode(png(tag));
  }

  testing::FeedServer server;
  // Declared ahead of the store and service, and so destroyed after them: the directory outlives
  // the repository opened in it.
  testing::TempDir dir;
  std::shared_ptr<HookedTransport> transport;
  std::shared_ptr<CountingRepository> store;
  std::shared_ptr<feed::FeedService> service;
};

TEST_F(ReadImages, AllAreDownloadedOnceAndARepeatFetchesNothing) {
  const std::string signal = clip({"a.png", "b.png", "c.png"});
  Permit permit;
  auto images = read_images(*service, signal, std::nullopt, permit);
  ASSERT_TRUE(images) << images.error();
  const Json expected{{"i1", data_url('a')}, {"i2", data_url('b')}, {"i3", data_url('c')}};
  EXPECT_EQ(*images, expected);
  // One commit per image, then nothing more on a repeat.
  EXPECT_EQ(store->image_commits, 3);
  auto again = read_images(*service, signal, std::nullopt, permit);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(store->image_commits, 3);
  for (const char* name : {"a.png", "b.png", "c.png"}) EXPECT_EQ(served(name), 1u) << name;
  EXPECT_EQ(transport->gets, 3);
  // The expected revision is checked before anything is fetched.
  const Json signal_now = *service->read("feed.signal.get", Json{{"id", signal}}, permit);
  // The current revision is accepted and a stale one refused; the earlier calls passed nullopt,
  // which names no expected revision.
  EXPECT_TRUE(read_images(*service, signal, signal_now["revision"].get<std::string>(), permit));
  EXPECT_EQ(read_images(*service, signal, std::string("stale"), permit).error(),
            feed::FeedError::code("feed_source_changed"));
  EXPECT_EQ(transport->gets, 3);
}

TEST_F(ReadImages, AMissingImageIsSkippedAndAskedForAgainNextTime) {
  // The missing image sits in the middle, so getting i3 shows that the loop went on past it. The
  // ids are not closed up: i2 is simply absent.
  const std::string signal = clip({"a.png", "gone.png", "c.png"});
  Permit permit;
  auto images = read_images(*service, signal, std::nullopt, permit);
  ASSERT_TRUE(images) << images.error();
  EXPECT_EQ(*images, (Json{{"i1", data_url('a')}, {"i3", data_url('c')}}));
  ASSERT_TRUE(read_images(*service, signal, std::nullopt, permit));
  // Two calls give two 404s for the missing image, while its neighbours, cached by the first call,
  // are served once each.
  EXPECT_EQ(served("gone.png", 404), 2u);
  EXPECT_EQ(served("a.png"), 1u);
  EXPECT_EQ(served("c.png"), 1u);
}

TEST_F(ReadImages, ARevisionMovedMidwayGivesSourceChangedAndKeepsEarlierImages) {
  const std::string signal = clip({"a.png", "b.png", "c.png"});
  // A refresh edits the signal while the second image downloads.
  transport->after_get = [&](int n) {
    // Request 2 is b.png. Its bytes have arrived but read_images has not received them yet, so the
    // edit lands after i1 was stored and before i2 could be.
    if (n != 2) return;
    // Setting id to itself changes no value; the test relies on the write alone to move the
    // signal's revision.
    auto edited = testing::sqlite(dir.path() / "feed.sqlite",
                                  "UPDATE signals SET id=id WHERE id='" + signal + "'");
    EXPECT_EQ(edited.code, 0);
  };
  Permit permit;
  auto images = read_images(*service, signal, std::nullopt, permit);
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error(), feed::FeedError::code("feed_source_changed"));
  // The download of b.png is thrown away, because the revision had moved by the time it could be
  // stored, and c.png is never requested.
  EXPECT_EQ(cached(signal), (Json{{"i1", data_url('a')}}));
  EXPECT_EQ(served("c.png"), 0u);
}

TEST_F(ReadImages, ALapsedPermitStopsBetweenImagesAndARepeatFetchesTheRest) {
  const std::string signal = clip({"a.png", "b.png", "c.png"});
  Permit lapsing;
  // The permit lapses as soon as i1 is stored, so the failure has to come from a check made before
  // the second request: `gets` stays at 1.
  store->after_image_commit = [&] { lapsing.lapsed = true; };
  EXPECT_EQ(read_images(*service, signal, std::nullopt, lapsing).error(),
            feed::FeedError::code("feed_generation_unavailable"));
  EXPECT_EQ(cached(signal), (Json{{"i1", data_url('a')}}));
  EXPECT_EQ(transport->gets, 1);
  store->after_image_commit = nullptr;
  Permit permit;
  auto images = read_images(*service, signal, std::nullopt, permit);
  ASSERT_TRUE(images) << images.error();
  EXPECT_EQ(images->size(), 3u);
  // One commit from the interrupted call and two from the repeat; a total of 4 would mean i1 had
  // been stored again.
  EXPECT_EQ(store->image_commits, 3);
  for (const char* name : {"a.png", "b.png", "c.png"}) EXPECT_EQ(served(name), 1u) << name;
}

}  // namespace
}  // namespace ostrel::desktop::feeds::article
