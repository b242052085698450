/*
 * Reads, checks and writes JSON through nlohmann's value types. Parsing sends events to a handler
 * that either builds a tree or, in Validator, tracks only depth and keys; a handler stops the
 * parse by returning false and leaves the reason in error_, which is returned in preference to a
 * generic syntax error. Writing uses either nlohmann's own dump or write_canonical, which recurses
 * through the value, sorts object members and formats doubles with format_js_number. Templates
 * serve Json and OrderedJson alike.
 */
#include "platform/core/json.hpp"

#include "platform/core/invariant.hpp"
#include "platform/core/json_dom_builder.hpp"
#include "platform/core/json_escape.hpp"
#include "platform/core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace ostrel::core {
namespace {

template <class BasicJson>
Result<BasicJson, JsonParseError> parse_with(std::string_view text, JsonParseOptions options) {
  BasicJson root;
  json_detail::BoundedDomBuilder<BasicJson> builder(root, options);
  // On failure root is dropped, however much of it was built. The builder's own error comes first
  // because the fallback carries no position.
  if (!json_detail::run_sax(text, builder)) {
    if (builder.error_) return fail(*builder.error_);
    return fail(JsonParseError{JsonParseError::Kind::syntax, 0, "invalid JSON"});
  }
  return root;
}

// The SAX side of validate_json: depth and the keys of each open object.
class Validator : public nlohmann::json_sax<Json> {
 public:
  explicit Validator(JsonParseOptions options) : options_(options) {
    keys_.reserve(kListedKeys);
    levels_.reserve(8);
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Without the duplicate check no key is stored, so the list stays empty.
    if (!options_.reject_duplicate_keys) return true;
    Level& level = levels_.back();
    bool fresh = true;
    if (level.many) {
      fresh = level.many->insert(k).second;
    } else {
      // Searches only this object's part of the list, so an inner object may reuse a name of the
      // outer one, as in {"a":{"a":1}}.
      fresh = std::find(keys_.begin() + static_cast<std::ptrdiff_t>(level.first), keys_.end(), k) ==
              keys_.end();
      if (fresh) keys_.push_back(k);
      // A large object's keys move to a set of its own.
      if (keys_.size() - level.first > kListedKeys) {
        // The 17th distinct key triggers the move: all 17 go into the set and the list shrinks
        // back to first, so an object nested in this one starts its own keys at that same index.
        level.many = std::make_unique<std::set<std::string>>(
            std::make_move_iterator(keys_.begin() + static_cast<std::ptrdiff_t>(level.first)),
            std::make_move_iterator(keys_.end()));
        keys_.resize(level.first);
      }
    }
    if (!fresh) {
      error_ = JsonParseError{JsonParseError::Kind::duplicate_key, 0, "duplicate object key", k};
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // A cause already recorded by key() or open() is kept; a later syntax report would hide the
    // real reason.
    if (!error_) {
      error_ = JsonParseError{JsonParseError::Kind::syntax, position,
                              "invalid JSON at byte " + std::to_string(position)};
    }
    return false;
  }

  std::optional<JsonParseError> error_;

 private:
  bool open() {
    // With max_depth 128 the 128th nested container opens and the 129th fails. Objects and arrays
    // count alike, and a limit of 0 lets only scalars pass.
    if (depth_ >= options_.max_depth) {
      error_ = JsonParseError{JsonParseError::Kind::too_deep, 0,
                              "nesting deeper than " + std::to_string(options_.max_depth)};
      return false;
    }
    ++depth_;
    // Arrays hold an empty level, so every close pops one.
    levels_.push_back(Level{keys_.size(), nullptr});
    return true;
  }
  bool close() {
    // The lexer closes only what it opened.
    OSTREL_ASSERT(depth_ > 0 && !levels_.empty());
    --depth_;
    // Cuts the list back to where it stood when this container opened, so the parent's keys are
    // last again. This must come before pop_back, which destroys the level that holds the index.
    keys_.resize(levels_.back().first);
    levels_.pop_back();
    return true;
  }

  // The keys of the open objects, innermost last, each object's from its
  // level's first: a few keys are compared in a list without a set's node
  // per key; past kListedKeys an object keeps its keys in a set.
  static constexpr std::size_t kListedKeys = 16;
  // An index rather than an iterator, so it survives reallocation of keys_. The set stays null
  // while the object has 16 keys or fewer.
  struct Level {
    std::size_t first = 0;
    std::unique_ptr<std::set<std::string>> many;
  };
  JsonParseOptions options_;
  std::size_t depth_ = 0;
  std::vector<std::string> keys_;
  std::vector<Level> levels_;
};

template <class BasicJson>
Result<std::string> dump_with(const BasicJson& value) {
  try {
    // By default nlohmann's dump throws on invalid UTF-8; the catch turns that into an error
    // value.
    return value.dump();
  } catch (const std::exception&) {
    return fail("string is not valid UTF-8");
  }
}

// Validates UTF-8 and writes the quoted, escaped string.
bool append_js_string(std::string& out, std::string_view s) {
  return append_json_quoted_checked(out, s);
}

// On false, out may already hold part of the text and must be discarded. A failure deep inside
// passes straight up through the enclosing arrays and objects.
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
      // A double 1.0 comes out as 1, the same text as the integer 1.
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
      // Views and pointers into v avoid copying members and hold because v is not changed during
      // the walk. OrderedJson iterates in insertion order, so it is the sort that turns
      // {"b":1,"a":2} into {"a":2,"b":1}.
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
  // Also catches -0.0, which is not below zero: its minus sign would otherwise end up among the
  // digits.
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
  // Shortest form needs at most 17 digits, a point and a short exponent, so 64 characters cannot
  // run out.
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
  // 1500 is 1.5e+03: digits 15, k = 2, n = 4, so two zeros follow. The bound of 21 keeps 1e20 in
  // plain digits, while 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // 12.5 has digits 125 and n = 2, so the point goes after 12.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00125 has digits 125 and n = -2, giving two zeros after the point; 0.5 has n = 0 and gets
    // none.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // 1.25e-7 has n = -6, just outside the branch above. The exponent is n - 1 without padding, so
    // it reads e-7, not e-07.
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

Result<void, JsonParseError> validate_json(std::string_view text, JsonParseOptions options) {
  Validator validator(options);
  bool ok = false;
  // An exception during the parse does not escape; it counts as failure, and with no recorded
  // cause the caller gets the generic syntax error.
  try {
    ok = json_detail::lex_sax_parse(text, validator, json_detail::StringValues::skip);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return {};
  if (validator.error_) return fail(*validator.error_);
  return fail(JsonParseError{JsonParseError::Kind::syntax, 0, "invalid JSON"});
}

Result<std::string> dump_compact(const Json& value) { return dump_with(value); }
Result<std::string> dump_compact(const OrderedJson& value) { return dump_with(value); }
Result<std::string> canonical_json(const Json& value) { return canonical_with(value); }
Result<std::string> canonical_json(const OrderedJson& value) { return canonical_with(value); }

bool append_json_string(std::string& out, std::string_view text) {
  return append_js_string(out, text);
}

}  // namespace ostrel::core
