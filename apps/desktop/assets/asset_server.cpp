#include "apps/desktop/assets/asset_server.hpp"

#include <charconv>

#include "apps/desktop/assets/content_security_policy.hpp"
#include "apps/desktop/assets/desktop_context.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::desktop {
namespace {

using core::hex_value;

// Invalid escapes stay as they are; the lookup is an exact match on a static
// table, so no decoded form can reach outside it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Every document served as HTML carries the policy, whatever the case of
// its extension, so no page of the table can run without one.
bool is_page(const AssetEntry& entry) { return entry.mime_type == "text/html"; }

// Replaces every placeholder with its own fresh number; the numbers are
// returned in page order. Nothing when the entropy source fails.
std::optional<std::vector<std::string>> fill_nonces(std::string& page, std::string_view placeholder,
                                                    const NonceSource& source) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    auto number = source();
    if (!number) return std::nullopt;
    std::string text = std::to_string(*number);
    page.replace(pos, placeholder.size(), text);
    pos += text.size();
    nonces.push_back(std::move(text));
  }
  return nonces;
}

}  // namespace

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> system_nonce() {
  auto hex = core::random_hex(sizeof(std::uint64_t));
  if (!hex) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(hex->data(), hex->data() + hex->size(), value, 16);
  if (ec != std::errc{} || end != hex->data() + hex->size()) return std::nullopt;
  return value;
}

std::string normalize_request_path(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = kEntryPage;
  return path;
}

std::string page_policy(const AssetTable& table, std::string_view policy, std::string_view page,
                        const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces) {
  auto csp = ContentSecurityPolicy::parse(policy);
  csp.add_nonces_and_hashes("script-src", script_nonces, table.script_hashes_for_page(page));
  // The table holds no style hashes; style nonces alone can widen style-src.
  csp.add_nonces_and_hashes("style-src", style_nonces, {});
  return csp.to_string();
}

AssetResponse serve_asset(const AssetTable& table, std::string_view policy,
                          std::string_view request_path, const NonceSource& nonces) {
  const std::string path = normalize_request_path(request_path);
  const std::string candidates[] = {
      "/" + path,
      "/" + path + ".html",
      "/" + path + "/index.html",
      "/" + std::string(kEntryPage),
  };

  AssetResponse response;
  for (const auto& candidate : candidates) {
    auto body = table.get(candidate);
    if (!body) continue;
    const AssetEntry* entry = table.find(candidate);
    response.served_path = candidate;
    response.headers.emplace_back(kContentTypeHeader, entry->mime_type);
    if (is_page(*entry)) {
      std::string page(body->begin(), body->end());
      auto script_nonces = fill_nonces(page, kScriptNoncePlaceholder, nonces);
      auto style_nonces = fill_nonces(page, kStyleNoncePlaceholder, nonces);
      if (!script_nonces || !style_nonces) {
        // A guessable nonce would defeat the policy: refuse the page instead.
        return AssetResponse{kStatusServerError, {}, {}, {}};
      }
      response.headers.emplace_back(
          kCspHeader, page_policy(table, policy, candidate, *script_nonces, *style_nonces));
      body->assign(page.begin(), page.end());
    }
    response.status = kStatusOk;
    response.body = std::move(*body);
    return response;
  }
  return response;
}

AssetResponse serve_asset(const ApplicationContext& context, std::string_view request_path) {
  return serve_asset(context.assets, context.config.security.csp, request_path);
}

}  // namespace ostrel::desktop
