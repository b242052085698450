#include "platform/core/json.hpp"

#include "platform/core/json_dom_builder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace ostrel::core {
namespace {

template <class BasicJson>
Result<BasicJson, JsonParseError> parse_with(std::string_view text, JsonParseOptions options) {
  BasicJson root;
  json_detail::BoundedDomBuilder<BasicJson> builder(root, options);
  if (!json_detail::run_sax(text, builder)) {
    if (builder.error_) return fail(*builder.error_);
    return fail(JsonParseError{JsonParseError::Kind::syntax, 0, "invalid JSON"});
  }
  return root;
}

template <class BasicJson>
Result<std::string> dump_with(const BasicJson& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return fail("string is not valid UTF-8");
  }
}

// Validates UTF-8 and escapes as JSON.stringify does.
bool append_js_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII that needs no escape is copied in one go.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return true;
}

template <class BasicJson>
bool write_canonical(std::string& out, const BasicJson& v) {
  using T = typename BasicJson::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return true;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); return true;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return true;
    case T::number_float: {
      double d = v.template get<double>();
      if (!std::isfinite(d)) return false;
      out += format_js_number(d);
      return true;
    }
    case T::string: return append_js_string(out, v.template get_ref<const std::string&>());
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_canonical(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case T::object: {
      std::vector<std::pair<std::string_view, const BasicJson*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      // std::string_view compares through char_traits<char>, which orders as
      // unsigned bytes: UTF-8 byte order.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_js_string(out, key)) return false;
        out.push_back(':');
        if (!write_canonical(out, *value)) return false;
      }
      out.push_back('}');
      return true;
    }
    case T::binary:
    case T::discarded: return false;
  }
  return false;
}

template <class BasicJson>
Result<std::string> canonical_with(const BasicJson& value) {
  std::string out;
  if (!write_canonical(out, value)) return fail("value has no canonical JSON form");
  return out;
}

}  // namespace

std::string format_js_number(double value) {
  if (value == 0) return "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

Result<Json, JsonParseError> parse_json(std::string_view text, JsonParseOptions options) {
  return parse_with<Json>(text, options);
}

Result<OrderedJson, JsonParseError> parse_ordered_json(std::string_view text,
                                                       JsonParseOptions options) {
  return parse_with<OrderedJson>(text, options);
}

Result<std::string> dump_compact(const Json& value) { return dump_with(value); }
Result<std::string> dump_compact(const OrderedJson& value) { return dump_with(value); }
Result<std::string> canonical_json(const Json& value) { return canonical_with(value); }
Result<std::string> canonical_json(const OrderedJson& value) { return canonical_with(value); }

bool append_json_string(std::string& out, std::string_view text) {
  return append_js_string(out, text);
}

}  // namespace ostrel::core
