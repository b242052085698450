#include "contexts/dataset/field_values.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "platform/core/text.hpp"

namespace ostrel::dataset::field_values {
namespace {

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int number_of(std::string_view s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

bool valid_time(std::string_view s) {
  if (s.size() != 5 && s.size() != 8) return false;
  if (s[2] != ':' || (s.size() == 8 && s[5] != ':')) return false;
  for (std::size_t pos = 0; pos < s.size(); pos += 3) {
    std::string_view part = s.substr(pos, 2);
    if (!digits(part)) return false;
    if (number_of(part) > (pos == 0 ? 23 : 59)) return false;
  }
  return true;
}

bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    core::DecodedScalar d = core::decode_utf8_at(s, pos);
    if (core::is_white_space(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

void gather(const Json& node, std::string& out, int depth);

}  // namespace

std::string rich_text(const Json& node) {
  std::string out;
  gather(node, out, 0);
  return out;
}

namespace {
void gather(const Json& node, std::string& out, int depth) {
  if (!node.is_object()) return;
  auto text = node.find("text");
  if (text != node.end() && text->is_string()) {
    out += text->get_ref<const std::string&>();
    return;
  }
  // Stored documents nest at most 127 levels, so recursion stays bounded.
  if (depth > 200) return;
  auto type = node.find("type");
  bool doc = type != node.end() && type->is_string() && *type == "doc";
  bool first = true;
  for (const char* member : {"content", "children"}) {
    auto list = node.find(member);
    if (list == node.end() || !list->is_array()) continue;
    for (const Json& child : *list) {
      if (doc && !first) out += '\n';
      first = false;
      gather(child, out, depth + 1);
    }
  }
}
}  // namespace

bool valid_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  int year = number_of(y), month = number_of(m), day = number_of(d);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

Result<Json> temporal(const Json& value, std::string_view fmt) {
  const Error bad = "DATASET_DATE_INVALID";
  if (fmt == "duration") {
    if (value.is_number()) {
      double v = value.get<double>();
      if (!std::isfinite(v) || v < 0) return core::fail(bad);
      return value;
    }
    if (!value.is_string()) return core::fail(bad);
    const std::string& s = value.get_ref<const std::string&>();
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) ||
        v < 0) {
      return core::fail(bad);
    }
    return Json(v);
  }
  std::string_view s = value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                                         : std::string_view();
  bool ok = false;
  if (fmt == "date") {
    ok = valid_date(s);
  } else if (fmt == "time") {
    ok = valid_time(s);
  } else if (fmt == "datetime") {
    auto t = s.find('T');
    ok = t != std::string_view::npos && valid_date(s.substr(0, t)) && valid_time(s.substr(t + 1));
  } else if (fmt == "month") {
    ok = s.size() == 7 && valid_date(std::string(s) + "-01");
  } else if (fmt == "year") {
    if (s.size() == 4) {
      bool plus = s[0] == '+';
      std::string_view body = plus ? s.substr(1) : s;
      ok = digits(body) && number_of(body) >= 1;
    }
  }
  if (!ok) return core::fail(bad);
  return value;
}

std::string format(const Field& field) {
  auto it = field.properties.find("format");
  if (field.properties.is_object() && it != field.properties.end() && it->is_string()) {
    return it->get<std::string>();
  }
  if (field.format) return *field.format;
  return "date";
}

Result<Json> text(const Field& field, const Json& value) {
  const Error invalid = "DATASET_VALUE_INVALID";
  const Error bad_format = "DATASET_TEXT_FORMAT_INVALID";
  std::string style = "input";
  auto cs =
      field.properties.is_object() ? field.properties.find("controlStyle") : field.properties.end();
  if (field.properties.is_object() && cs != field.properties.end() && cs->is_string()) {
    style = cs->get<std::string>();
  } else if (field.format &&
             (*field.format == "url" || *field.format == "email" || *field.format == "phone")) {
    style = *field.format;
  }
  if (style == "tag-input") {
    if (!value.is_array() || value.size() > 256) return core::fail(invalid);
    std::unordered_set<std::string> seen;
    for (const Json& item : value) {
      if (!item.is_string()) return core::fail(invalid);
      const std::string& s = item.get_ref<const std::string&>();
      if (s.size() > 512 || core::trim_white_space(s).empty() || !seen.insert(s).second) {
        return core::fail(invalid);
      }
    }
    return value;
  }
  if (!value.is_string()) return core::fail(invalid);
  std::string_view s = value.get_ref<const std::string&>();
  if (style == "url") {
    std::string_view rest;
    if (s.starts_with("https://")) rest = s.substr(8);
    else if (s.starts_with("http://")) rest = s.substr(7);
    else return core::fail(bad_format);
    if (rest.empty() || has_white_space(s)) return core::fail(bad_format);
  } else if (style == "email") {
    auto at = s.find('@');
    if (at == std::string_view::npos || at == 0) return core::fail(bad_format);
    std::string_view domain = s.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || s.ends_with('.') ||
        has_white_space(s)) {
      return core::fail(bad_format);
    }
  } else if (style == "phone") {
    int count = 0;
    for (char c : s) {
      if (c >= '0' && c <= '9') ++count;
      else if (c != '+' && c != '(' && c != ')' && c != '-' && c != ' ')
        return core::fail(bad_format);
    }
    if (count < 3 || count > 20) return core::fail(bad_format);
  }
  return value;
}

}  // namespace ostrel::dataset::field_values
