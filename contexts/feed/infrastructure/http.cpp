/*
 * Fetches a feed URL in a loop where each pass is one hop: take the host's lock, settle the
 * addresses, send a request bound to them, then return the response or move to the redirect
 * target. The permit is consulted between these steps and handed down to the resolver and the
 * transfer. Calls on one PublicFeedHttp share the table of host locks, which has its own mutex,
 * held only for a lookup and not during network work. Failures come back as error codes, whereas
 * HTTP error statuses come back as ordinary responses.
 */
#include "contexts/feed/infrastructure/http.hpp"

#include <curl/curl.h>

#include <thread>

#include "contexts/feed/domain/clock.hpp"
#include "contexts/feed/domain/url_policy.hpp"
#include "platform/core/clock.hpp"
#include "platform/network/http_client.hpp"
#include "platform/network/https_client.hpp"

namespace ostrel::feed {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(25);
constexpr auto kDnsTimeout = std::chrono::milliseconds(4000);

// Tab is the one control character let through. An empty value passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// A header with other bytes counts as absent: such an etag is not reported, and such a location
// ends the fetch as an invalid redirect.
std::optional<std::string> present(const network::HttpResponse& r, std::string_view name) {
  auto v = r.header(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

// The port is filled in with the scheme's default, so an https URL with port 443 written out
// equals one without it.
struct Origin {
  std::string scheme, host;
  std::uint16_t port;
  bool operator==(const Origin&) const = default;
};

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

FeedHttpOptions production_http_options() {
  FeedHttpOptions o;
  o.address_allowed = url_policy::public_ip;
  o.resolver = [](const std::string& host, const std::function<core::Status<>()>& keep_going) {
    return network::resolve_host(host, kDnsTimeout, keep_going);
  };
  o.test_route = network::test_connect_to_entry;
  o.ca_file = network::test_ca_file();
  return o;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t v = 0;
    for (char c : digits) {
      // Tests before multiplying, so v never wraps. For 18446744073709551616, v is
      // 1844674407370955161 at the last digit 6 and the bound is 1844674407370955160, so the value
      // is refused; with a last digit of 5 it still fits.
      if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }
  // A signed value that is not plain digits, such as "-5" or a lone "+", stops here instead of
  // being tried as a date.
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) return std::nullopt;
  const std::string text(value);
  // RFC 2822 dates start with an optional day name and a day number.
  if (text.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto now = static_cast<std::int64_t>(now_millis() / 1000);
  // A date 90 seconds ahead gives 90. Comparing first keeps a past date from turning into a huge
  // unsigned number.
  return at > now ? static_cast<std::uint64_t>(at - now) : 0;
}

std::size_t PublicFeedHttp::known_hosts() {
  std::lock_guard lock(table_mutex_);
  return hosts_.size();
}

// Entries are never removed, so the table holds each host seen by this object. At the limit known
// hosts still get their lock and only new ones fail.
core::Result<std::shared_ptr<std::timed_mutex>> PublicFeedHttp::host_lock(const std::string& host) {
  std::lock_guard lock(table_mutex_);
  auto it = hosts_.find(host);
  if (it != hosts_.end()) return it->second;
  if (hosts_.size() >= kHostLockLimit) return core::fail("feed_domain_limit");
  auto m = std::make_shared<std::timed_mutex>();
  hosts_.emplace(host, m);
  return m;
}

core::Result<FeedResponse> PublicFeedHttp::get(std::string_view url_text, const Json& cursor,
                                               std::uint64_t max_bytes,
                                               const EffectPermit& permit) {
  if (max_bytes > kFeedBodyCap) return core::fail("feed_resource_limit");
  auto url = url_policy::validate_url(url_text);
  if (!url) return core::fail(url.error());
  auto origin_of = [](const network::Url& u) {
    return Origin{u.scheme, strip_brackets(*u.host), u.port_or_default().value_or(0)};
  };
  const Origin first = origin_of(*url);
  std::optional<std::string> etag, last_modified;
  // A cursor that is not an object, or a field that is not a string, simply leaves the request
  // unconditional.
  if (cursor.is_object()) {
    if (auto it = cursor.find("etag"); it != cursor.end() && it->is_string())
      etag = it->get<std::string>();
    if (auto it = cursor.find("lastModified"); it != cursor.end() && it->is_string())
      last_modified = it->get<std::string>();
  }
  const auto keep_going = [&permit]() { return permit.current(); };
  int redirects = 0;
  while (true) {
    OSTREL_TRY_VOID(permit.current());
    const std::string host = strip_brackets(*url->host);
    const auto port = url->port_or_default();
    if (!port) return core::fail("feed_url_invalid");
    auto lock_object = OSTREL_TRY(host_lock(host));
    // The guard belongs to one pass, so it is released before the redirect target's host is
    // locked. No call holds two host locks, and a redirect to the same host does not wait for
    // itself.
    std::unique_lock host_guard(*lock_object, std::defer_lock);
    while (!host_guard.try_lock_for(kPoll)) OSTREL_TRY_VOID(permit.current());

    std::optional<std::string> route =
        options_.test_route ? options_.test_route(host, *port) : std::nullopt;
    std::optional<network::IpAddress> route_address;
    if (route) {
      // "host:port:address:port": the address is the third part.
      const auto first_colon = route->find(':');
      const auto second_colon = route->find(':', first_colon + 1);
      // Searching from the end keeps an address with colons of its own whole. In "a:80:X:9000" the
      // colons used are at 4 and 6, which cuts out "X".
      const auto last_colon = route->rfind(':');
      if (second_colon != std::string::npos && last_colon > second_colon)
        route_address = network::parse_ip_literal(
            route->substr(second_colon + 1, last_colon - second_colon - 1));
      // A route that cannot be read ends the fetch rather than falling back to normal resolution.
      if (!route_address) return core::fail("feed_private_address");
    }
    // With a test route only its address passes; otherwise the configured policy decides. The same
    // rule serves the check before the request and the one made during it.
    const auto allowed = [&](const network::IpAddress& a) {
      if (route_address) return a.v6 == route_address->v6 && a.bytes == route_address->bytes;
      return options_.address_allowed(a);
    };

    std::vector<network::IpAddress> addresses;
    // The step's own result carries just a count; the addresses leave through the captured vector.
    // An IP literal as host skips the resolver but not the checks below.
    auto address_step = permit.effect([&]() -> JsonResult {
      if (route_address) {
        addresses = {*route_address};
      } else if (auto literal = network::parse_ip_literal(host)) {
        addresses = {*literal};
      } else {
        addresses = OSTREL_TRY(options_.resolver(host, keep_going));
      }
      return Json{{"addresses", addresses.size()}};
    });
    if (!address_step) return core::fail(address_step.error().display());
    if (addresses.empty()) return core::fail("feed_private_address");
    for (const auto& a : addresses)
      if (!allowed(a)) return core::fail("feed_private_address");

    network::HttpRequest request;
    request.url = url->href();
    request.headers = {"user-agent: " + std::string(kUserAgent), "accept-encoding: identity",
                       "Accept:"};
    // The validators belong to the URL first asked for, so a hop to another scheme, host or port
    // goes without them. A later hop back to the first origin sends them again.
    if (origin_of(*url) == first) {
      if (etag) request.headers.push_back("if-none-match: " + *etag);
      if (last_modified) request.headers.push_back("if-modified-since: " + *last_modified);
    }
    // Builds "host:port:address,address" with IPv6 addresses in brackets, so the connection uses
    // the addresses just checked instead of a second lookup.
    std::string pin = (url->host_kind == network::HostKind::Ipv6 ? *url->host : host) + ":" +
                      std::to_string(*port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i) pin += ',';
      pin += addresses[i].v6 ? "[" + addresses[i].text() + "]" : addresses[i].text();
    }
    request.resolve = {pin};
    if (route) request.connect_to = {*route};
    // Passing the policy is not enough: the address must also be one of those pinned for this hop.
    // The lambda refers to locals of this pass, which outlive the perform call below.
    request.allow_address = [&](const network::IpAddress& a) {
      if (!allowed(a)) return false;
      for (const auto& p : addresses)
        if (p.v6 == a.v6 && p.bytes == a.bytes) return true;
      return false;
    };
    request.connect_timeout = options_.connect_timeout;
    request.total_timeout = options_.total_timeout;
    request.max_body_bytes = max_bytes;
    request.keep_going = keep_going;
    request.ca_file = options_.ca_file;

    std::optional<network::HttpResponse> response;
    auto request_step = permit.effect([&]() -> JsonResult {
      auto r = network::perform(request);
      if (!r) {
        // Each kind becomes a fixed code except Cancelled, whose own message is passed on.
        switch (r.error().kind) {
          case network::HttpErrorKind::Timeout: return core::fail("timeout");
          case network::HttpErrorKind::TooLarge: return core::fail("content_too_large");
          case network::HttpErrorKind::Cancelled: return core::fail(r.error().message);
          case network::HttpErrorKind::AddressRefused: return core::fail("feed_private_address");
          case network::HttpErrorKind::Unavailable: return core::fail("feed_http_unavailable");
        }
      }
      response = std::move(*r);
      return Json(nullptr);
    });
    if (!request_step) return core::fail(request_step.error().display());
    if (!response) return core::fail("feed_http_unavailable");

    const long status = response->status;
    // Other statuses, 304 among them, leave the loop and are returned to the caller.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      // Five redirects are followed, so a fetch makes at most six requests; a redirect in the
      // sixth response fails here.
      if (redirects == kMaxRedirects) return core::fail("too_many_redirects");
      auto location = present(*response, "location");
      if (!location) return core::fail("feed_redirect_invalid");
      // The current URL is the base, so a relative location works. The resolved URL then passes
      // the same validation as the first one.
      auto next = network::parse_url(*location, &*url);
      if (!next) return core::fail("feed_redirect_invalid");
      auto validated = url_policy::validate_url(next->href());
      if (!validated) return core::fail(validated.error());
      // The comparison is with the current hop, not the first: going from http to https and back
      // to http is refused at the second step.
      if (url->scheme == "https" && validated->scheme != "https")
        return core::fail("feed_redirect_downgrade");
      url = std::move(validated);
      ++redirects;
      continue;
    }
    FeedResponse out;
    out.status = static_cast<std::uint16_t>(status);
    out.body = std::move(response->body);
    out.etag = present(*response, "etag");
    out.last_modified = present(*response, "last-modified");
    out.content_type = present(*response, "content-type");
    if (auto ra = present(*response, "retry-after")) out.retry_after = parse_retry_after(*ra);
    // This is the URL of the last hop, which differs from the one asked for after a redirect.
    out.url = url->href();
    return out;
  }
}

}  // namespace ostrel::feed
