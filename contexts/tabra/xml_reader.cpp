/*
 * Moves through a text from one '<' to the next and hands back one tag per call. next() steps over
 * other markup and gives the rest to read_tag(), which parses into locals and touches open_,
 * bindings_, scope_sizes_ and pos_ only once the tag is accepted, so a repeated call after a
 * failure meets the same error. bindings_ is a flat stack and scope_sizes_ tells how many entries
 * each element put on it, so pushes and pops must stay paired. escape_xml() serves writing and
 * uses none of this state.
 */
#include "contexts/tabra/xml_reader.hpp"

#include <charconv>

#include "platform/core/text.hpp"

namespace ostrel::tabra::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up pass, so UTF-8 names need no decoding. The parameter is unsigned because a
// signed char could never reach that range.
bool is_name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Applied to the number in a character reference: 0 and the surrogates D800 to DFFF are refused.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Normalises one attribute value; none when a reference cannot be resolved.
std::optional<std::string> normalize_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') return std::nullopt;
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n' || c == '\t') {
      out += ' ';
    } else if (c == '&') {
      // The reference is what stands between '&' and the next ';'. For "&#x41;" ref is "#x41",
      // digits becomes "41" in base 16, code is 65 and 'A' is appended.
      auto semi = raw.find(';', i);
      if (semi == std::string_view::npos) return std::nullopt;
      auto ref = raw.substr(i + 1, semi - i - 1);
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (ref.size() >= 2 && ref[0] == '#') {
        int base = 10;
        auto digits = ref.substr(1);
        if (digits[0] == 'x') {
          base = 16;
          digits = digits.substr(1);
        }
        std::uint32_t code = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
        // from_chars stops at the first character it cannot use, so `end` has to be compared too:
        // "12z" would otherwise pass as 12. A number too large for 32 bits shows in `ec`.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            !is_xml_char(code)) {
          return std::nullopt;
        }
        // Appended without the white space rule above: a line feed written as a reference stays a
        // line feed, while a literal one becomes a space.
        core::append_utf8(out, code);
      } else {
        return std::nullopt;
      }
      // Lands on the ';', and the loop's own step moves past it.
      i = semi;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Both views point into `qname`, so the string behind it must outlive them and stay unmoved.
std::pair<std::string_view, std::string_view> split_qname(std::string_view qname) {
  auto colon = qname.find(':');
  if (colon == std::string_view::npos) return {std::string_view(), qname};
  return {qname.substr(0, colon), qname.substr(colon + 1)};
}

std::string Reader::resolve(std::string_view prefix) const {
  if (prefix == "xml") return std::string(kXmlNamespace);
  // Searched from the innermost binding outwards, so a redeclared prefix hides the outer one. An
  // inner xmlns="" is found first as well and gives the empty namespace.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->first == prefix) return it->second;
  }
  return {};
}

void Reader::pop_scope() {
  bindings_.resize(bindings_.size() - scope_sizes_.back());
  scope_sizes_.pop_back();
}

core::Result<std::optional<Tag>, Error> Reader::next() {
  // An empty element has no end tag to close its scope. The scope is kept until this call so that
  // resolve() still sees the element's own declarations after its tag was returned.
  if (pending_pop_) {
    pop_scope();
    pending_pop_ = false;
  }
  while (pos_ < text_.size()) {
    auto lt = text_.find('<', pos_);
    // Outside the root only white space may stand between markup.
    auto stretch = text_.substr(pos_, (lt == std::string_view::npos ? text_.size() : lt) - pos_);
    if (open_.empty()) {
      for (char c : stretch) {
        if (!is_space(c)) return core::fail(Error{ErrorKind::syntax, pos_});
      }
    }
    if (lt == std::string_view::npos) {
      pos_ = text_.size();
      break;
    }
    auto rest = text_.substr(lt);
    // Moves pos_ past the closing mark, or leaves it where it was when the mark is not found.
    auto skip_to = [&](std::string_view close) -> core::Status<Error> {
      auto found = text_.find(close, lt);
      if (found == std::string_view::npos) return core::fail(Error{ErrorKind::syntax, lt});
      pos_ = found + close.size();
      return {};
    };
    if (rest.starts_with("<?")) {
      OSTREL_TRY_VOID(skip_to("?>"));
    } else if (rest.starts_with("<!--")) {
      OSTREL_TRY_VOID(skip_to("-->"));
    } else if (rest.starts_with("<![CDATA[")) {
      // A CDATA section is character data, so outside the root it is refused even when it holds
      // only white space.
      if (open_.empty()) return core::fail(Error{ErrorKind::syntax, lt});
      OSTREL_TRY_VOID(skip_to("]]>"));
    } else if (rest.starts_with("<!DOCTYPE")) {
      return core::fail(Error{ErrorKind::doctype, lt});
    } else if (rest.starts_with("<!")) {
      // Reached only after the longer openings above have been ruled out; testing "<!" earlier
      // would refuse comments and CDATA.
      return core::fail(Error{ErrorKind::syntax, lt});
    } else {
      auto tag = OSTREL_TRY(read_tag(lt));
      return std::optional<Tag>(std::move(tag));
    }
  }
  // Elements may still be open here; depth() tells the caller how many.
  return std::optional<Tag>();
}

core::Result<Tag, Error> Reader::read_tag(std::size_t at) {
  Tag tag;
  tag.start = at;
  std::size_t i = at + 1;
  bool closing = i < text_.size() && text_[i] == '/';
  if (closing) ++i;
  // Returns `from` itself when no name starts there, which is how both callers detect a missing
  // name.
  auto read_name = [&](std::size_t from) {
    std::size_t j = from;
    if (j < text_.size() && is_name_start(static_cast<unsigned char>(text_[j]))) {
      ++j;
      while (j < text_.size() && is_name_char(static_cast<unsigned char>(text_[j]))) ++j;
    }
    return j;
  };
  std::size_t name_end = read_name(i);
  if (name_end == i) return core::fail(Error{ErrorKind::syntax, at});
  tag.qname = std::string(text_.substr(i, name_end - i));
  i = name_end;
  auto skip_space = [&] {
    while (i < text_.size() && is_space(text_[i])) ++i;
  };

  if (closing) {
    skip_space();
    if (i >= text_.size() || text_[i] != '>') return core::fail(Error{ErrorKind::syntax, at});
    tag.kind = Tag::Kind::end;
    tag.end = i + 1;
    if (open_.empty()) return core::fail(Error{ErrorKind::unbalanced, at});
    // Compares the names as written: two prefixes bound to the same namespace do not match each
    // other.
    if (open_.back() != tag.qname) return core::fail(Error{ErrorKind::syntax, at});
    auto [prefix, local] = split_qname(tag.qname);
    tag.local = std::string(local);
    // Must come before pop_scope(), because the prefix may be declared on the element being
    // closed.
    tag.ns = resolve(prefix);
    open_.pop_back();
    pop_scope();
    pos_ = tag.end;
    return tag;
  }

  // Held aside until the whole tag is accepted, so a tag that fails halfway leaves bindings_
  // unchanged.
  std::vector<std::pair<std::string, std::string>> declared;
  while (true) {
    bool had_space = i < text_.size() && is_space(text_[i]);
    skip_space();
    if (i >= text_.size()) return core::fail(Error{ErrorKind::syntax, at});
    if (text_[i] == '>') {
      tag.kind = Tag::Kind::start;
      tag.end = i + 1;
      break;
    }
    if (text_[i] == '/') {
      if (i + 1 >= text_.size() || text_[i + 1] != '>')
        return core::fail(Error{ErrorKind::syntax, at});
      tag.kind = Tag::Kind::empty;
      tag.end = i + 2;
      break;
    }
    // White space is required before each attribute, so a="1"b="2" fails at the b.
    if (!had_space) return core::fail(Error{ErrorKind::attribute, i});
    std::size_t attr_end = read_name(i);
    if (attr_end == i) return core::fail(Error{ErrorKind::attribute, i});
    std::string name(text_.substr(i, attr_end - i));
    i = attr_end;
    skip_space();
    if (i >= text_.size() || text_[i] != '=') return core::fail(Error{ErrorKind::attribute, i});
    ++i;
    skip_space();
    if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) {
      return core::fail(Error{ErrorKind::attribute, i});
    }
    char quote = text_[i];
    auto close = text_.find(quote, i + 1);
    if (close == std::string_view::npos) return core::fail(Error{ErrorKind::syntax, i});
    auto value = normalize_value(text_.substr(i + 1, close - i - 1));
    if (!value) return core::fail(Error{ErrorKind::attribute_value, i});
    i = close + 1;
    for (const auto& a : tag.attributes) {
      if (a.name == name) return core::fail(Error{ErrorKind::attribute, i});
    }
    // The value is copied here because the line that stores the attribute moves it away.
    if (name == "xmlns") declared.emplace_back("", *value);
    else if (name.starts_with("xmlns:")) declared.emplace_back(name.substr(6), *value);
    tag.attributes.push_back({std::move(name), std::move(*value)});
  }

  // With 256 elements open, one more start tag is refused. An empty element never enters open_, so
  // it is not counted.
  if (tag.kind == Tag::Kind::start && open_.size() >= kDepthLimit) {
    return core::fail(Error{ErrorKind::depth, at});
  }
  for (auto& d : declared) bindings_.push_back(std::move(d));
  // Pushed even when the count is 0, since pop_scope() takes one entry per element.
  scope_sizes_.push_back(declared.size());
  auto [prefix, local] = split_qname(tag.qname);
  tag.local = std::string(local);
  // Resolved after the bindings are in place, so an element may use a prefix that its own
  // attributes declare.
  tag.ns = resolve(prefix);
  if (tag.kind == Tag::Kind::start) {
    open_.push_back(tag.qname);
  } else {
    pending_pop_ = true;
  }
  pos_ = tag.end;
  return tag;
}

}  // namespace ostrel::tabra::xml

namespace ostrel::tabra::xlsx {

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands written here are not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace ostrel::tabra::xlsx
