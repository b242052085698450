/*
 * Turns text into a Url and back into normalised text, following the state machine of the URL
 * Standard, and also reads and prints plain IP address literals. parse_url walks the cleaned input
 * one byte at a time, hands host text to parse_host and appends percent-encoded parts to the Url
 * it is filling. parse_host sends bracketed text to the IPv6 parser and, for special schemes,
 * other text through ICU and then a check for IPv4 numbers. href puts the parts back together, and
 * join_url is parse_url with a base. Failures come back as empty optionals or a failed Result.
 */
#include "platform/network/url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>

#include "platform/core/text.hpp"

namespace ostrel::network {
namespace {

using core::fail;

// For these schemes the parser takes a backslash as a slash, runs hosts through the domain rules
// and gives the path at least one segment.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, as predicates on a byte.
bool c0_control(unsigned char c) { return c < 0x20 || c > 0x7E; }
// None of these sets holds '%', so an escape already in the input, such as %20, passes through and
// is not encoded twice.
bool fragment_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// Holds the delimiters of the authority, so that an '@' or ':' inside a name or password cannot be
// read as a separator when the URL is parsed again.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Appends to out and works on single bytes, so a character outside ASCII becomes one escape per
// UTF-8 byte: U+00FC gives %C3%BC.
template <class Set>
void encode_into(std::string& out, std::string_view bytes, Set set) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A '%' without two hex digits after it is kept as it stands: "%41%4" gives "A%4".
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && i + 2 <= in.size() - 1 + 0 &&
        ascii_hex(in[i + 1]) && ascii_hex(in[i + 2])) {
      auto v = [](char c) { return ascii_digit(c) ? c - '0' : lower(c) - 'a' + 10; };
      out += static_cast<char>(v(in[i + 1]) * 16 + v(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// Checked after percent-decoding and the ASCII conversion, so an escaped delimiter such as the %2F
// in "a%2Fb" is still refused. A '%' left over at that point is refused too.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number with its radix prefix; nullopt on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero, while a wholly empty part has failed above.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && ascii_hex(c)) d = ascii_digit(c) ? c - '0' : lower(c) - 'a' + 10;
    else if (radix == 10 && ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap keeps a long run of digits from wrapping round to a small value. It lies above 2^32,
    // the largest limit in parse_ipv4, so a capped number still fails there.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: already too large
  }
  return v;
}

// Decides whether a host must be an IPv4 address, from its last label alone. One trailing dot is
// ignored, so "1.2.3.4." counts as well.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Digits that are no valid number still count: "a.09" is not octal, yet it returns true here, so
  // that parse_ipv4 then rejects the host and it does not pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts, each decimal, octal or hex. Parts before the last give one byte each,
// and the last one fills the bytes that remain.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t n = numbers.size();
  // The limit is 256 to the power of the bytes left over: 256 with four parts, 2^24 with two, 2^32
  // with one. This is what refuses 1.2.3.256.
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // For 0x7f.1 the numbers are 127 and 1, so the sum is 1 + (127 << 24), which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Takes the text between the brackets. piece is the next of the eight 16-bit groups to fill, and
// compress is the group index just after "::", or -1 while none has been seen.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so the lookaheads below need no bounds checks.
  auto c = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      // A second "::" would leave the number of zero groups ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && c(p) != -1 && ascii_hex(static_cast<char>(c(p)))) {
      const char ch = static_cast<char>(c(p));
      value = value * 16 + static_cast<unsigned>(ascii_digit(ch) ? ch - '0' : lower(ch) - 'a' + 10);
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal part of an IPv4 tail, so go back and
      // read them again. The tail fills two groups, hence the limit of six before it.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (c(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (c(p) == -1 || !ascii_digit(static_cast<char>(c(p)))) return std::nullopt;
        while (c(p) != -1 && ascii_digit(static_cast<char>(c(p)))) {
          const int number = c(p) - '0';
          if (v4 == -1) v4 = number;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + number;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a group: 1 and then 2 give 0x0102. piece moves on after the
        // second and the fourth part.
        a[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon must be followed by another group or by the second colon of "::".
      if (c(p) == -1) return std::nullopt;
    } else if (c(p) != -1) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups read after "::" to the end, last one first, and leaves zeros in the gap.
    // For "1::2" compress is 2 and piece is 3, so one swap takes the 2 from a[2] to a[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)],
                a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Starting at length 1 means a lone zero group is written as 0 and not shortened. The strict
  // comparison below keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A group before the run has already written its own colon, so one more completes the "::".
      // At the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", a[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports the length it needs when the buffer is too small. The status must be cleared
  // first, since ICU functions return at once when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(len));
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), len, &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // VerifyDnsLength is false: empty labels and long names are allowed, the
  // hyphen rules are not checked.
  const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  // Characters that the mapping removes, such as a soft hyphen, can leave an empty name.
  if (out.empty()) return std::nullopt;
  return out;
}

struct Host {
  std::string text;
  HostKind kind;
};

// Expects the host without port or user info. The Host it returns holds the normalised text, with
// brackets for IPv6, so that href can write it out unchanged.
std::optional<Host> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return Host{"[" + serialize_ipv6(*v6) + "]", HostKind::Ipv6};
  }
  // Other schemes get no IDNA conversion and no IPv4 reading. The text stays opaque, with escapes
  // kept, and may be empty.
  if (not_special) {
    for (unsigned char c : input)
      if (forbidden_host(c) && c != '%') return std::nullopt;
    std::string out;
    encode_into(out, input, c0_control);
    return Host{out, out.empty() ? HostKind::Empty : HostKind::Opaque};
  }
  // Decoding comes before the IDNA step, so an escaped spelling of a name ends up as the same host
  // as the plain one.
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::nullopt;
  // A host that ends in a number is an IPv4 address or an error, and never a domain.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{serialize_ipv4(*v4), HostKind::Ipv4};
  }
  return Host{*ascii, HostKind::Domain};
}

// Takes "C:" and also "C|", an old spelling that the Path state rewrites to "C:". With
// normalized_only just the colon form counts.
bool windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}
// The letter must be a whole segment: "C:/x" and "C:" match, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool single_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == "." || l == "%2e";
}
// The escaped spellings count too, so "%2e%2E" climbs a folder just as ".." does.
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes the last segment, except a drive letter that is all a file path has left. Thus ".."
// cannot climb above "C:", and on an empty path it does nothing.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
}

// The states of parse_url. Authority passes over user info and host together to look for an '@',
// and Host then reads the host part a second time.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

// A stored port is one that differs from the default, so an empty port on a known scheme means the
// default.
std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::pathname() const {
  // An opaque path is kept as a single string in path[0] and has no slash added.
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& s : path) out += "/" + s;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a name still needs its colon, which gives ":secret@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would print as "//x" and be read back as
    // a host. The "/." in front prevents that and is dropped again by the Path state.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// A state that wants the next one to see the same character steps p back before the loop's ++p. At
// index 0 this wraps to the largest size_t, and ++p brings it back to 0. base may be null, and
// then a reference without a scheme fails.
core::Result<Url> parse_url(std::string_view raw, const Url* base) {
  // Strip leading/trailing C0 control or space, remove tab and newline.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  // inside_brackets keeps the colons of an IPv6 host from starting a port, and password_token_seen
  // sends user info to the password once the first colon has passed.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto invalid = [] { return fail("invalid URL"); };

  for (;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : -1;  // -1 is EOF
    const std::string_view remaining =
        p + 1 <= n ? std::string_view(input).substr(std::min(p + 1, n)) : std::string_view();
    switch (state) {
      case State::SchemeStart:
        if (c != -1 && ascii_alpha(static_cast<char>(c))) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (c != -1 && (std::isalnum(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining.empty() && remaining[0] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            // The OpaquePath state appends to path[0], so that element must exist first.
            url.path = {""};
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was not one, as in "dir/page", so reading starts over from
          // the first character; ++p turns this value into 0.
          p = static_cast<std::size_t>(-1);
        }
        break;
      case State::NoScheme:
        // An opaque path has no segments to resolve against, so only a fragment may be added to
        // such a base.
        if (!base || (base->opaque_path && c != '#')) return invalid();
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining.empty() && remaining[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') state = State::Authority;
        else {
          state = State::Path;
          --p;
        }
        break;
      // Base is set here: NoScheme has checked it, and the other way in requires a base of the
      // same scheme.
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            // A new path discards the query of the base and its last segment. An empty reference
            // skips this and keeps both, while the base's fragment is not copied.
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A path that starts with one slash replaces the whole path but keeps the host, port and
          // user info of the base.
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining.empty() && remaining[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          // Missing or single slashes are tolerated: "http:/h" and "http:h" without an http base
          // both give the host h.
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier '@' belonged to the user info, so it is restored in escaped form: "a@b@h"
          // gives the name "a%40b" and the host h.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char bc : buffer) {
            // Only the first colon separates name and password; later ones are encoded into the
            // password as %3A.
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? url.password : url.username;
            encode_into(target, std::string_view(&bc, 1), userinfo_set);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return invalid();
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return invalid();
          auto h = parse_host(buffer, !url.special());
          if (!h) return invalid();
          url.host = h->text;
          url.host_kind = h->kind;
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // Leaves the delimiter for PathStart, which needs it to choose between path, query and
          // fragment.
          --p;
          if (url.special() && buffer.empty()) return invalid();
          auto h = parse_host(buffer, !url.special());
          if (!h) return invalid();
          url.host = h->text;
          url.host_kind = h->kind;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (c != -1 && ascii_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint64_t>(d - '0');
              // Tested after each digit, so a long number stops here before it can overflow.
              if (port > 65535) return invalid();
            }
            if (default_port(url.scheme) ==
                std::optional<std::uint16_t>(static_cast<std::uint16_t>(port)))
              url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return invalid();
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host = "";
        url.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            if (!starts_with_drive_letter(std::string_view(input).substr(p))) shorten_path(url);
            else url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!starts_with_drive_letter(std::string_view(input).substr(p)) &&
                !base->path.empty() && windows_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = HostKind::Empty;
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return invalid();
            if (h->text == "localhost") h->text = "";
            url.host = h->text;
            url.host_kind = h->text.empty() ? HostKind::Empty : h->kind;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == -1 || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // A dot segment at the end leaves an empty segment, to keep the closing slash: "/a/b/.."
          // gives "/a/". With a slash after it nothing is added, so "/a/../c" gives "/c".
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.push_back("");
          } else if (single_dot(buffer) && !slash) {
            url.path.push_back("");
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, std::string_view(input).substr(p, 1), path_set);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          encode_into(url.path[0], std::string_view(input).substr(p, 1), c0_control);
        }
        break;
      case State::Query:
        if (c == '#' || c == -1) {
          // The query is encoded once it is complete; special schemes also escape the apostrophe.
          if (url.special()) encode_into(*url.query, buffer, special_query_set);
          else encode_into(*url.query, buffer, query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != -1) encode_into(*url.fragment, std::string_view(input).substr(p, 1), fragment_set);
        break;
    }
    // Stops only when the end was read and the state did not step back. After a step back p is no
    // longer n, and the next state gets to see the end as well.
    if (c == -1 && p == n) break;
  }
  // Invalid UTF-8 reaching the output would not round-trip.
  if (!core::is_valid_utf8(input)) return invalid();
  return url;
}

core::Result<Url> join_url(std::string_view base, std::string_view reference) {
  // Parsed without a base of its own, so the base must be an absolute URL.
  auto b = OSTREL_TRY(parse_url(base));
  return parse_url(reference, &b);
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace ostrel::network
