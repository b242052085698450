// The desktop side of article extraction against a scripted runtime peer
// that answers the five "feed.extract." verbs as told (the real runtime host
// never misbehaves on purpose; this peer does): the projection is read back
// in pieces and checked by size and digest, the 512-read bound, chunk
// offsets in bytes, "drop" after every failure but a failed "start", and the
// permit checked between steps. Inline image URLs are decoded strictly.
#include "apps/desktop/feeds/article_extractor.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/core/base64.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::feeds::article {
namespace {

using feed::FeedError;
using feed::Json;
using feed::JsonResult;

// Counts down to a lapse: `current` passes `checks_left` times, then fails at the check that finds
// 0. With 1, the first check passes and the second fails; the count then goes below zero, so later
// checks pass again.
class Permit final : public feed::EffectPermit {
 public:
  core::Status<> current() const override {
    if (checks_left-- == 0) return core::fail(std::string("feed_generation_unavailable"));
    return {};
  }
  // Runs the action without a check, so effects use up none of `checks_left`.
  JsonResult effect(const std::function<JsonResult()>& action) const override { return action(); }
  // Mutable because `current` is const; the default is far more checks than a test here makes.
  mutable int checks_left = 1 << 30;
};

// A runtime that keeps what it was sent and answers with `pieces`.
struct Peer {
  std::vector<std::string> pieces;
  // Set it apart from `pieces` to make "finish" describe another text than the reads deliver.
  std::string announced;  // defaults to the pieces joined
  bool more_forever = false;
  std::string fail_verb;
  std::vector<std::pair<std::string, Json>> calls;

  // The returned function holds `this`, so the peer must stay in place and outlive the extractor
  // built on it.
  RuntimeExtract port() {
    return [this](const std::string& verb, Json input) -> JsonResult {
      // Recorded before the failure test, so a verb that fails still shows up in `calls`.
      calls.emplace_back(verb, input);
      if (verb == fail_verb) return core::fail(std::string("feed_extract_failed"));
      if (verb == "finish") {
        std::string text = announced;
        if (text.empty())
          for (const auto& p : pieces) text += p;
        return Json{{"bytes", text.size()}, {"digest", *digest(std::string_view(text))}};
      }
      if (verb == "read") {
        // A read past the last piece gets an empty text instead of an error, which lets
        // `more_forever` go on after the pieces run out.
        const auto index = input["index"].get<std::size_t>();
        const std::string text = index < pieces.size() ? pieces[index] : std::string();
        return Json{{"text", text}, {"hasMore", more_forever || index + 1 < pieces.size()}};
      }
      return Json::object();
    };
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& [verb, input] : calls) out.push_back(verb);
    return out;
  }
  std::size_t count(const std::string& verb) const {
    std::size_t n = 0;
    for (const auto& [v, input] : calls) n += v == verb;
    return n;
  }
};

TEST(Extractor, AProjectionInPiecesIsCheckedBySizeAndDigest) {
  Peer peer;
  // The cuts fall inside a string and an array, so no piece is JSON by itself; only the joined
  // text parses.
  peer.pieces = {R"({"title":"Harb)", R"(our","images":[)", R"(]})"};
  Extractor extractor(peer.port());
  Permit permit;
  auto result = extractor.extract("preview-1", "https://a.example/", "<p>hi</p>", permit);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Json{{"title", "Harbour"}, {"images", Json::array()}}));
  EXPECT_EQ(peer.verbs(),
            (std::vector<std::string>{"start", "chunk", "finish", "read", "read", "read", "drop"}));
  // The size is that of the uploaded page: "<p>hi</p>" is 9 bytes.
  EXPECT_EQ(peer.calls[0].second,
            (Json{{"id", "preview-1"}, {"url", "https://a.example/"}, {"size", 9}}));
  // Call 2 is "finish". The digest sent there covers the page; the one in its reply covers the
  // projection.
  EXPECT_EQ(peer.calls[2].second["digest"], *digest(std::string_view("<p>hi</p>")));

  // One byte of a piece changed: the announced digest no longer matches.
  Peer changed;
  changed.pieces = peer.pieces;
  changed.announced = R"({"title":"Harbour","images":[]})";
  // "Harbour" becomes "HarbouO". The length stays at 31 bytes, so the size still agrees and the
  // digest alone can tell the difference.
  changed.pieces[1][2] = 'O';
  Extractor other(changed.port());
  EXPECT_EQ(other.extract("preview-2", "u", "x", permit).error(),
            FeedError::code("feed_article_projection_digest_invalid"));
  EXPECT_EQ(changed.verbs().back(), "drop");
}

TEST(Extractor, ARuntimeWithMoreForeverGetsExactly512Reads) {
  Peer peer;
  peer.pieces = {"{}"};
  peer.more_forever = true;
  Extractor extractor(peer.port());
  Permit permit;
  // The 512 pieces are "{}" then empty texts: they add up to the
  // announcement, so the bound alone ends the reading.
  auto result = extractor.extract("p", "u", "", permit);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(peer.count("read"), kReadsMax);
  EXPECT_EQ(peer.count("chunk"), 0u);  // an empty page sends no chunk

  Peer longer;
  // "finish" announces 600 bytes but 512 reads bring only 512, so the bound ends the reading and
  // the comparison then fails.
  longer.pieces = std::vector<std::string>(600, "x");
  longer.more_forever = true;
  Extractor second(longer.port());
  EXPECT_EQ(second.extract("p", "u", "", permit).error(),
            FeedError::code("feed_article_projection_digest_invalid"));
  EXPECT_EQ(longer.count("read"), kReadsMax);
}

// A chunk holds up to 24000 characters. With 24001 letters "a" the second chunk starts at byte
// 24000; with 24001 two-byte letters it starts at byte 48000. Exactly 24000 must not leave an
// empty second chunk.
TEST(Extractor, ChunksAreCutOnCharactersWithOffsetsInBytes) {
  struct Case {
    std::string html;
    std::vector<std::size_t> offsets;
  };
  std::string letters;
  for (int i = 0; i < 24001; ++i) letters += "\xC3\xA9";  // é, two bytes each
  const Case cases[] = {
      {std::string(24001, 'a'), {0, 24000}}, {std::string(24000, 'a'), {0}}, {letters, {0, 48000}}};
  for (const auto& c : cases) {
    Peer peer;
    peer.pieces = {R"({"images":[]})"};
    Extractor extractor(peer.port());
    Permit permit;
    ASSERT_TRUE(extractor.extract("p", "u", c.html, permit));
    std::vector<std::size_t> offsets;
    std::string joined;
    for (const auto& [verb, input] : peer.calls)
      if (verb == "chunk") {
        offsets.push_back(input["offset"]);
        joined += input["text"].get<std::string>();
      }
    EXPECT_EQ(offsets, c.offsets);
    // The chunks joined must give the page back, so nothing is lost or repeated at a cut.
    EXPECT_EQ(joined, c.html);
  }
}

TEST(Extractor, DropFollowsEveryFailureButAFailedStart) {
  for (const char* verb : {"start", "chunk", "finish", "read"}) {
    Peer peer;
    peer.pieces = {R"({"images":[]})"};
    peer.fail_verb = verb;
    Extractor extractor(peer.port());
    Permit permit;
    // The page must not be empty here: without a chunk to send, the "chunk" case would have
    // nothing to fail.
    EXPECT_EQ(extractor.extract("p", "u", "<p>x</p>", permit).error(),
              FeedError::code("feed_extract_failed"));
    EXPECT_EQ(peer.count("drop"), std::string(verb) == "start" ? 0u : 1u) << verb;
  }
  // Bad replies: a read without text, a finish without a whole byte count,
  // text that is no JSON.
  struct Bad {
    std::function<JsonResult(const std::string&, Json)> runtime;
    const char* error;
  };
  // Makes a runtime with fixed replies to "finish" and "read"; both are captured by value because
  // they must outlive this call.
  auto answer = [](Json finish, Json read) {
    return [finish, read](const std::string& verb, Json) -> JsonResult {
      if (verb == "finish") return finish;
      if (verb == "read") return read;
      return Json::object();
    };
  };
  const std::string text = "not json";
  // Size and digest fit the 8 bytes of "not json", so the last case passes both checks and fails
  // only at parsing.
  const Json good_finish{{"bytes", text.size()}, {"digest", *digest(std::string_view(text))}};
  // The 8.0 case has the right size and digest but a floating-point count: the JSON type is
  // checked, not just the value.
  const Bad bad[] = {
      {answer(good_finish, Json{{"text", 3}}), "feed_article_projection_invalid"},
      {answer(Json{{"bytes", -1}, {"digest", "d"}}, Json{{"text", text}}),
       "feed_article_projection_invalid"},
      {answer(Json{{"bytes", 8.0}, {"digest", good_finish["digest"]}}, Json{{"text", text}}),
       "feed_article_projection_invalid"},
      {answer(good_finish, Json{{"text", text}}), "feed_article_projection_invalid"},
  };
  for (const auto& b : bad) {
    Extractor extractor(b.runtime);
    Permit permit;
    EXPECT_EQ(extractor.extract("p", "u", "x", permit).error(), FeedError::code(b.error));
  }
}

TEST(Extractor, ALapsedPermitEndsTheUploadBetweenChunks) {
  Peer peer;
  peer.pieces = {R"({"images":[]})"};
  Extractor extractor(peer.port());
  Permit permit;
  // One check passes and the next fails. 50000 bytes would take three chunks, yet only the first
  // goes out, and "finish" is never reached.
  permit.checks_left = 1;
  EXPECT_EQ(extractor.extract("p", "u", std::string(50000, 'a'), permit).error(),
            FeedError::code("feed_generation_unavailable"));
  EXPECT_EQ(peer.verbs(), (std::vector<std::string>{"start", "chunk", "drop"}));
}

TEST(InlineImage, OnlyStrictBase64ImagesOfAcceptedTypes) {
  // The length is given because the bytes include NULs; without it the string would end after the
  // first 8 of 16.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const std::string b64 = core::base64_encode(png);
  auto good = decode_inline_image("data:image/png;base64," + b64);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->mime, "image/png");
  EXPECT_EQ(std::string(good->bytes.begin(), good->bytes.end()), png);
  struct Case {
    std::string url;
    const char* error;
  };
  // Covers a missing base64 marker, an upper-case type, a type not accepted, data one character
  // short, no comma and no type. The last URL exceeds `kInlineUrlMax` by its 22-byte prefix and
  // gets the limit error instead of the format one.
  const Case cases[] = {
      {"data:image/png," + b64, "feed_image_invalid"},
      {"data:image/PNG;base64," + b64, "feed_image_invalid"},
      {"data:image/gif;base64," + b64, "feed_image_invalid"},
      {"data:image/png;base64," + b64.substr(0, b64.size() - 1), "feed_image_invalid"},
      {"data:image/png;base64", "feed_image_invalid"},
      {"data:;base64,AAAA", "feed_image_invalid"},
      {"data:image/png;base64," + std::string(kInlineUrlMax, 'A'), "feed_asset_limit"},
  };
  // The URL is cut to 40 characters in the message because the last one is very long.
  for (const auto& c : cases)
    EXPECT_EQ(decode_inline_image(c.url).error(), c.error) << c.url.substr(0, 40);
}

}  // namespace
}  // namespace ostrel::desktop::feeds::article
