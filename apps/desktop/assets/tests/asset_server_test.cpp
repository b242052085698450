/*
 * Checks how a request path becomes a response: path clean-up, the fallback to other pages,
 * content types, and the content security policy sent with HTML. Most tests go through a small
 * helper that serves from the fixture table with a predictable nonce source, so whole policy
 * strings can be compared. Others replace that source, empty the table, or use the embedded table
 * through a built context. Expected hashes and nonces depend on the fixture files, so changing
 * those files means updating the strings here.
 */
#include "apps/desktop/assets/asset_server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/assets/desktop_context.hpp"
#include "apps/desktop/assets/tests/fixture_table.hpp"

namespace ostrel::desktop {
namespace {

// Hands out 11, 22, 33… so policies can be compared byte for byte.
NonceSource counting_nonces() {
  // The counter sits behind a shared pointer, so copies of the source continue one sequence. It is
  // raised before it is returned, which makes 11 the first value.
  auto next = std::make_shared<std::uint64_t>(0);
  return [next]() -> std::optional<std::uint64_t> { return *next += 11; };
}

std::string body_text(const AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

// Each call gets a new counter, so the nonces of every request start again at 11, whatever ran
// before.
AssetResponse serve(std::string_view path) {
  return serve_asset(fixture_asset_table(), kContentSecurityPolicy, path, counting_nonces());
}

// An empty result becomes "index.html". Malformed escapes such as "%zz" or a cut-off "%4" stay as
// they are, while valid ones are decoded byte by byte, so "%E2%80%A6" gives three bytes.
TEST(NormalizeRequestPath, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", "index.html"},
      {"///", "/"},  // only one trailing and one leading slash go
      {"/settings", "settings"},
      {"/settings/", "settings"},
      {"/assets/app.js", "assets/app.js"},
      {"/a%20b.html", "a b.html"},
      {"/%2Findex.html", "/index.html"},
      {"/bad%zzescape%4", "bad%zzescape%4"},
      {"/%E2%80%A6", "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_request_path(c.in), c.out) << c.in;
}

// A path may be served as it stands, with ".html" added, or as the "index.html" of a directory.
// Anything else gets the root page, which lets "/settings/profile" be handled inside the UI.
TEST(ServeAsset, FallbackChain) {
  struct Case {
    std::string_view request, served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/settings", "/index.html"},
      {"/settings/profile", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/missing.js", "/index.html"},
      {"/assets/app%2Ejs", "/assets/app.js"},
      {"/conversion-pdf.html", "/conversion-pdf.html"},
  };
  for (const auto& c : cases) {
    auto r = serve(c.request);
    // The fallback counts as success: even the missing "/assets/missing.js" is answered with the
    // OK status and the root page.
    EXPECT_EQ(r.status, kStatusOk) << c.request;
    EXPECT_EQ(r.served_path, c.served) << c.request;
  }
}

// "/Legacy.HTM" and "/assets/Mark.PNG" show that the case of an extension does not matter. A name
// without one, such as LICENSE, gets the general binary type.
TEST(ServeAsset, ContentTypesAndPolicyHeaderOnlyOnPages) {
  struct Case {
    std::string_view path, type;
    bool policy;
  } cases[] = {
      {"/index.html", "text/html", true},
      {"/about.html", "text/html", true},
      {"/Legacy.HTM", "text/html", true},
      {"/assets/app.js", "text/javascript", false},
      {"/assets/worker.mjs", "text/javascript", false},
      {"/assets/style.css", "text/css", false},
      {"/assets/font.woff2", "font/woff2", false},
      {"/assets/Mark.PNG", "image/png", false},
      {"/assets/LICENSE", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    auto r = serve(c.path);
    // Rules out the fallback first. A file missing from the table would be answered with the root
    // page, and the checks below would then describe the wrong file.
    ASSERT_EQ(r.served_path, c.path);
    EXPECT_EQ(r.header(kContentTypeHeader), c.type) << c.path;
    EXPECT_EQ(r.header(kCspHeader).has_value(), c.policy) << c.path;
  }
}

TEST(ServeAsset, EntryPagePolicyHasNoncesTableHashesAndInlineHash) {
  auto r = serve("/");
  // Sources are compared in order: two script nonces, the hashes shared by all pages, then the
  // hash found only on this page. The repeated hash is expected, as duplicates are not merged. The
  // style nonce is 33 because the scripts took 11 and 22.
  const std::string expected =
      "default-src 'self'; "
      "script-src 'self' 'nonce-11' 'nonce-22' "
      "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY=' "
      "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY=' "
      "'sha256-AkxWopttAWsMJDQDvLZpCgPejbRetIbnauu9s8E52p4=' "
      "'sha256-zNRG+3FNcAc3J2NLImWFqTeU7m72PetsptJqkxWCv0A='; "
      "style-src 'self' 'unsafe-inline' 'nonce-33'; "
      "connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; "
      "media-src 'self' ostrel-media: http://ostrel-media.localhost; frame-src 'none'; "
      "font-src 'self' data:";
  EXPECT_EQ(r.header(kCspHeader), expected);

  // The page carries the very nonces of its policy, and no placeholder is left.
  std::string page = body_text(r);
  // A nonce works only if element and policy carry the same value, so each one from the header is
  // looked up at its own element.
  EXPECT_NE(page.find("<script nonce=\"11\">window.first = 1;</script>"), std::string::npos);
  EXPECT_NE(page.find("src=\"/assets/app.js\" nonce=\"22\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/assets/style.css\" nonce=\"33\""), std::string::npos);
  EXPECT_EQ(page.find("__OSTREL_"), std::string::npos);
}

TEST(ServeAsset, PagesWithoutPlaceholdersGetTableHashesOnly) {
  const std::string expected =
      "default-src 'self'; "
      "script-src 'self' "
      "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY=' "
      "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY=' "
      "'sha256-AkxWopttAWsMJDQDvLZpCgPejbRetIbnauu9s8E52p4='; "
      "style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; "
      "media-src 'self' ostrel-media: http://ostrel-media.localhost; frame-src 'none'; "
      "font-src 'self' data:";
  // These pages use up no nonces, so the policy is the same for all three. "/docs" also shows that
  // a page found through a directory gets the policy.
  for (std::string_view path : {"/conversion-pdf.html", "/tabra-verifier.html", "/docs"}) {
    auto r = serve(path);
    EXPECT_EQ(r.header(kCspHeader), expected) << path;
  }
}

TEST(ServeAsset, FreshNoncesFromTheSystemSource) {
  // No nonce source is passed here, so the default one is used.
  auto a = serve_asset(fixture_asset_table(), kContentSecurityPolicy, "/index.html");
  auto b = serve_asset(fixture_asset_table(), kContentSecurityPolicy, "/index.html");
  ASSERT_EQ(a.status, kStatusOk);
  // Page and base policy are the same in both calls, so only the nonces can make the headers
  // differ.
  EXPECT_NE(*a.header(kCspHeader), *b.header(kCspHeader));
  EXPECT_EQ(body_text(a).find("__OSTREL_"), std::string::npos);
}

TEST(ServeAsset, NoEntropyRefusesThePageButServesOtherFiles) {
  // An empty optional is how a source reports that it has no random value to give.
  NonceSource broken = []() -> std::optional<std::uint64_t> { return std::nullopt; };
  auto page = serve_asset(fixture_asset_table(), kContentSecurityPolicy, "/index.html", broken);
  EXPECT_EQ(page.status, kStatusServerError);
  // The page must not go out with its placeholders unfilled, so the error carries no body at all.
  EXPECT_TRUE(page.body.empty());
  // A page without placeholders needs no entropy.
  auto about = serve_asset(fixture_asset_table(), kContentSecurityPolicy, "/about", broken);
  EXPECT_EQ(about.status, kStatusOk);
  auto script =
      serve_asset(fixture_asset_table(), kContentSecurityPolicy, "/assets/app.js", broken);
  EXPECT_EQ(script.status, kStatusOk);
}

TEST(ServeAsset, NothingToServeIsNotFound) {
  // With no entries, even the final fallback to the root page finds nothing, which is the case
  // that leads to not found.
  AssetTable empty({}, nullptr, {}, {});
  auto r = serve_asset(empty, kContentSecurityPolicy, "/index.html", counting_nonces());
  EXPECT_EQ(r.status, kStatusNotFound);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.served_path.empty());
}

TEST(ServeAsset, ContextServesTheEmbeddedUi) {
  // Returns a result instead of ending the process, so a failure appears here with its message.
  auto context = build_context(embedded_asset_table(), embedded_default_window_icon());
  ASSERT_TRUE(context) << context.error();
  auto r = serve_asset(*context, "/settings");
  ASSERT_EQ(r.status, kStatusOk);
  EXPECT_EQ(r.served_path, "/index.html");
  auto policy = std::string(*r.header(kCspHeader));
  // `openssl dgst -sha256 -binary | base64` of the page's inline script.
  EXPECT_NE(policy.find("'sha256-K8RjA8aaMS6PHb4xtyvdwO+tV1L+0YNQGWRx1pVpFh4='; style-src"),
            std::string::npos);
  // The entry script has a content-hashed name: take it from the page.
  const std::string page(r.body.begin(), r.body.end());
  const auto src = page.find("src=\"/assets/");
  ASSERT_NE(src, std::string::npos) << page;
  // Skips the five characters of src=" so that the name starts at its slash and runs up to the
  // closing quote.
  const auto start = src + 5;
  const auto script = page.substr(start, page.find('"', start) - start);
  EXPECT_TRUE(script.ends_with(".js")) << script;
  // The type proves that the script itself was found. A name missing from the table would fall
  // back to the root page and come back as HTML.
  EXPECT_EQ(serve_asset(*context, script).header(kContentTypeHeader), "text/javascript");
}

}  // namespace
}  // namespace ostrel::desktop
