#include "contexts/feed/infrastructure/parser.hpp"

#include <expat.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/infrastructure/feed_dates.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::feed {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr char kNsSep = '\x01';
// The transport's body cap: the most text a document may expand to.
constexpr std::size_t kTextLimit = 10'485'760;

// --- a small element tree built from expat events ---------------------------
// Nodes live in one arena and refer to their children by pointer, so neither
// building, walking nor freeing the tree recurses: a document's nesting depth
// drives no call depth. A node's children are a list (its first child, each
// child's next) rather than a vector of their own: a deep document has one
// child per node, and a vector for each cost more than the node.
struct Node {
  std::string ns, name;                                    // namespace URI and local name
  std::vector<std::pair<std::string, std::string>> attrs;  // "ns\x01local" or "local"
  std::string text;  // character data directly inside, in order with children
  const Node* first_child = nullptr;
  const Node* next_sibling = nullptr;
  Node* last_child = nullptr;  // where the next child is linked while building
  Node* parent = nullptr;      // the element open around this one while building
  // Where this node starts in its parent's `text`, for inner-markup rebuilds.
  std::size_t at_in_parent = 0;

  struct Children {
    const Node* first;
    struct Iterator {
      const Node* at;
      const Node* operator*() const { return at; }
      Iterator& operator++() {
        at = at->next_sibling;
        return *this;
      }
      bool operator!=(const Iterator& other) const { return at != other.at; }
    };
    Iterator begin() const { return {first}; }
    Iterator end() const { return {nullptr}; }
  };
  Children children() const { return {first_child}; }
  bool has_children() const { return first_child != nullptr; }

  const Node* child(std::string_view local, std::string_view ns_uri = {}) const {
    for (const Node* c : children())
      if (c->name == local && (ns_uri.empty() || c->ns == ns_uri)) return c;
    return nullptr;
  }
  std::optional<std::string> attr(std::string_view local) const {
    for (const auto& [k, v] : attrs) {
      const auto sep = k.find(kNsSep);
      if ((sep == std::string::npos ? k : k.substr(sep + 1)) == local) return v;
    }
    return std::nullopt;
  }
  std::string all_text() const;
};

struct Tree {
  std::deque<Node> arena;  // stable addresses while it grows
  const Node* root = nullptr;
};

void escape_xml(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (attribute && c == '"') out += "&quot;";
    else out += c;
  }
}

void open_tag(const Node& n, std::string& out) {
  out += '<';
  out += n.name;
  for (const auto& [k, v] : n.attrs) {
    const auto sep = k.find(kNsSep);
    out += ' ';
    out += sep == std::string::npos ? std::string_view(k) : std::string_view(k).substr(sep + 1);
    out += "=\"";
    escape_xml(out, v, true);
    out += '"';
  }
  out += '>';
}

// The content of `top` in document order, with an explicit stack: plain text,
// or markup with every descendant element written back as a tag pair.
std::string content_of(const Node& top, bool markup) {
  struct Frame {
    const Node* node;
    const Node* next_child;
    std::size_t text_pos = 0;
  };
  std::string out;
  auto add_text = [&](std::string_view s) {
    if (markup) escape_xml(out, s, false);
    else out += s;
  };
  std::vector<Frame> stack{{&top, top.first_child}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = *f.node;
    if (f.next_child) {
      const Node* c = f.next_child;
      add_text(std::string_view(n.text).substr(f.text_pos, c->at_in_parent - f.text_pos));
      f.text_pos = c->at_in_parent;
      f.next_child = c->next_sibling;
      if (markup) open_tag(*c, out);
      stack.push_back({c, c->first_child});  // `f` is not used past this point
      continue;
    }
    add_text(std::string_view(n.text).substr(f.text_pos));
    if (markup && stack.size() > 1) {
      out += "</";
      out += n.name;
      out += '>';
    }
    stack.pop_back();
  }
  return out;
}

std::string Node::all_text() const { return content_of(*this, false); }

// The element's content with its child elements written back as markup.
std::string inner_markup(const Node& n) { return content_of(n, true); }

struct TreeBuilder {
  XML_Parser parser = nullptr;
  Tree tree;
  // The element open now; its parents are reached through `Node::parent`,
  // so the open elements take no stack of their own.
  Node* open = nullptr;
  // Character data and attribute values held so far, after entity expansion,
  // against a limit the document's own size sets: internal entities cannot
  // blow a small document up into a huge one.
  std::size_t held = 0, limit = 0;
  bool over_limit = false;

  bool hold(std::size_t n) {
    held += n;
    if (held <= limit) return true;
    if (!over_limit) XML_StopParser(parser, XML_FALSE);
    over_limit = true;
    return false;
  }
};

const std::pair<std::string_view, std::string_view> kHtmlEntities[] = {
    {"nbsp", "\u00A0"},   {"copy", "\u00A9"},   {"reg", "\u00AE"},    {"trade", "\u2122"},
    {"mdash", "\u2014"},  {"ndash", "\u2013"},  {"hellip", "\u2026"}, {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},  {"ldquo", "\u201C"},  {"rdquo", "\u201D"},  {"laquo", "\u00AB"},
    {"raquo", "\u00BB"},  {"middot", "\u00B7"}, {"bull", "\u2022"},   {"euro", "\u20AC"},
    {"pound", "\u00A3"},  {"yen", "\u00A5"},    {"cent", "\u00A2"},   {"deg", "\u00B0"},
    {"times", "\u00D7"},  {"divide", "\u00F7"}, {"eacute", "\u00E9"}, {"egrave", "\u00E8"},
    {"aacute", "\u00E1"}, {"agrave", "\u00E0"}, {"ouml", "\u00F6"},   {"uuml", "\u00FC"},
    {"auml", "\u00E4"},   {"szlig", "\u00DF"},  {"ccedil", "\u00E7"}, {"iacute", "\u00ED"},
    {"oacute", "\u00F3"}, {"uacute", "\u00FA"}, {"ntilde", "\u00F1"}, {"sect", "\u00A7"},
    {"para", "\u00B6"},   {"shy", "\u00AD"},    {"iexcl", "\u00A1"},  {"iquest", "\u00BF"}};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<TreeBuilder*>(user);
  if (b->over_limit) return;
  std::size_t size = 0;
  for (int i = 0; attrs[i]; i += 2) size += std::strlen(attrs[i]) + std::strlen(attrs[i + 1]);
  if (!b->hold(size)) return;
  Node& node = b->tree.arena.emplace_back();
  std::string_view full(name);
  const auto sep = full.find(kNsSep);
  if (sep == std::string_view::npos) node.name = full;
  else node.ns = full.substr(0, sep), node.name = full.substr(sep + 1);
  for (int i = 0; attrs[i]; i += 2) node.attrs.emplace_back(attrs[i], attrs[i + 1]);
  if (!b->open) {
    if (!b->tree.root) b->tree.root = &node;
  } else {
    Node* parent = b->open;
    node.parent = parent;
    node.at_in_parent = parent->text.size();
    if (parent->last_child) parent->last_child->next_sibling = &node;
    else parent->first_child = &node;
    parent->last_child = &node;
  }
  b->open = &node;
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(user);
  if (b->open) b->open = b->open->parent;
}

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto* b = static_cast<TreeBuilder*>(user);
  if (!b->open || !b->hold(static_cast<std::size_t>(len))) return;
  b->open->text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_skipped(void* user, const XML_Char* name, int is_parameter) {
  auto* b = static_cast<TreeBuilder*>(user);
  if (is_parameter || !b->open) return;
  std::string_view n(name);
  for (const auto& [k, v] : kHtmlEntities)
    if (k == n) {
      if (b->hold(v.size())) b->open->text += v;
      return;
    }
  if (b->hold(n.size() + 2)) b->open->text += "&" + std::string(n) + ";";
}

// The external subset is never fetched: in its place the parser reads a
// built-in list of HTML entity names, which RSS in the wild uses freely.
int XMLCALL on_external(XML_Parser parser, const XML_Char* context, const XML_Char*,
                        const XML_Char*, const XML_Char*) {
  std::string dtd;
  for (const auto& [name, value] : kHtmlEntities) {
    dtd += "<!ENTITY ";
    dtd += name;
    dtd += " \"";
    dtd += value;
    dtd += "\">";
  }
  XML_Parser sub = XML_ExternalEntityParserCreate(parser, context, "UTF-8");
  if (!sub) return XML_STATUS_ERROR;
  const auto ok = XML_Parse(sub, dtd.data(), static_cast<int>(dtd.size()), XML_TRUE);
  XML_ParserFree(sub);
  return ok == XML_STATUS_ERROR ? XML_STATUS_ERROR : XML_STATUS_OK;
}

// --- charset handling -------------------------------------------------------
std::string declared_encoding(std::string_view doc) {
  if (!doc.starts_with("<?xml")) return {};
  const auto end = doc.find("?>");
  const auto decl = doc.substr(0, end);
  const auto at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  auto rest = decl.substr(at + 8);
  const auto q = rest.find_first_of("\"'");
  if (q == std::string_view::npos) return {};
  const auto q2 = rest.find(rest[q], q + 1);
  if (q2 == std::string_view::npos) return {};
  std::string enc(rest.substr(q + 1, q2 - q - 1));
  for (auto& c : enc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return enc;
}

core::Result<std::string> to_utf8(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(bytes.size() * 4 + 16, '\0');
  const int32_t n =
      ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return core::fail("unsupported encoding " + charset);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

core::Result<Tree> parse_xml(std::string_view doc) {
  std::string converted;
  const char* forced = nullptr;
  const std::string enc = declared_encoding(doc);
  if (!enc.empty() && enc != "UTF-8" && enc != "UTF8" && enc != "UTF-16" && enc != "ISO-8859-1" &&
      enc != "US-ASCII") {
    converted = OSTREL_TRY(to_utf8(doc, enc == "GB2312" ? "GB18030" : enc));
    doc = converted;
    forced = "UTF-8";
  } else if (enc == "UTF8") {
    forced = "UTF-8";
  }
  TreeBuilder b;
  XML_Parser p = XML_ParserCreateNS(forced, kNsSep);
  if (!p) return core::fail("out of memory");
  b.parser = p;
  // Without entities the text is never longer than the document itself.
  b.limit = std::max<std::size_t>(doc.size(), kTextLimit);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> own(p,
                                                                                    XML_ParserFree);
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetSkippedEntityHandler(p, on_skipped);
  XML_SetExternalEntityRefHandler(p, on_external);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
  XML_UseForeignDTD(p, XML_TRUE);
  for (std::size_t off = 0;; off += kChunk) {
    const bool last = off + kChunk >= doc.size();
    const auto piece = doc.substr(std::min(off, doc.size()), kChunk);
    if (XML_Parse(p, piece.data(), static_cast<int>(piece.size()), last) == XML_STATUS_ERROR) {
      if (b.over_limit)
        return core::fail("document text above " + std::to_string(b.limit) +
                          " bytes after entity expansion");
      return core::fail(std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(p)));
    }
    if (last) break;
  }
  if (!b.tree.root) return core::fail("no root element");
  return std::move(b.tree);
}

// --- the common model --------------------------------------------------------
struct Link {
  std::string href;
  std::optional<std::string> rel;
};
struct Entry {
  std::optional<std::string> id, title, summary, content, published, updated, language;
  std::vector<Link> links;
  std::vector<std::string> authors;
};
struct Feed {
  std::optional<std::string> title, description, language;
  std::vector<Entry> entries;
};

constexpr std::string_view kAtom10 = "http://www.w3.org/2005/Atom";
constexpr std::string_view kAtom03 = "http://purl.org/atom/ns#";
constexpr std::string_view kDc = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kContent = "http://purl.org/rss/1.0/modules/content/";
constexpr std::string_view kXml = "http://www.w3.org/XML/1998/namespace";

std::string trim(std::string_view s) { return std::string(core::trim_white_space(s)); }

std::optional<std::string> text_of(const Node* n) {
  if (!n) return std::nullopt;
  return n->all_text();
}

// Element content that may carry escaped or naked markup: the decoded text,
// with child elements written back as markup.
std::optional<std::string> markup_of(const Node* n) {
  if (!n) return std::nullopt;
  return n->has_children() ? inner_markup(*n) : n->text;
}

std::optional<std::string> xml_lang(const Node& n) {
  for (const auto& [k, v] : n.attrs)
    if (k == std::string(kXml) + kNsSep + "lang") return v;
  return std::nullopt;
}

// Atom text constructs: text, html, xhtml (the inner div's markup), and the
// 0.3 "mode" attribute (escaped, base64, xml).
std::optional<std::string> atom_text(const Node* n) {
  if (!n) return std::nullopt;
  const auto type = n->attr("type").value_or("text");
  const auto mode = n->attr("mode").value_or("");
  if (type == "xhtml" || mode == "xml" || (n->has_children() && type != "text")) {
    if (const Node* div = n->child("div"); div && !n->first_child->next_sibling)
      return inner_markup(*div);
    return inner_markup(*n);
  }
  if (mode == "base64") {
    std::string compact;
    for (char c : n->text)
      if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    // Lenient padding: feeds in the wild drop it.
    while (compact.size() % 4) compact += '=';
    std::string decoded;
    int val = 0, bits = -8;
    for (char c : compact) {
      const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* at = std::strchr(alphabet, c);
      if (c == '=' || !at || !c) break;
      val = (val << 6) + static_cast<int>(at - alphabet);
      bits += 6;
      if (bits >= 0) {
        decoded += static_cast<char>((val >> bits) & 0xFF);
        bits -= 8;
      }
    }
    // The decoded bytes are meant as text, but nothing makes them UTF-8.
    return core::utf8_lossy(decoded);
  }
  return n->all_text();
}

Feed read_atom(const Node& root) {
  Feed f;
  const std::string ns = root.ns;
  auto kid = [&](const Node& n, std::string_view name) { return n.child(name, ns); };
  f.title = atom_text(kid(root, "title"));
  f.description = atom_text(kid(root, "subtitle"));
  if (!f.description) f.description = atom_text(kid(root, "tagline"));
  f.language = xml_lang(root);
  for (const Node* c : root.children()) {
    if (c->name != "entry" || c->ns != ns) continue;
    Entry e;
    e.id = text_of(kid(*c, "id"));
    if (e.id) e.id = trim(*e.id);
    e.title = atom_text(kid(*c, "title"));
    e.summary = atom_text(kid(*c, "summary"));
    e.content = atom_text(kid(*c, "content"));
    e.published = text_of(kid(*c, "published"));
    if (!e.published) e.published = text_of(kid(*c, "issued"));
    if (!e.published) e.published = text_of(kid(*c, "created"));
    e.updated = text_of(kid(*c, "updated"));
    if (!e.updated) e.updated = text_of(kid(*c, "modified"));
    e.language = xml_lang(*c);
    for (const Node* l : c->children()) {
      if (l->name == "link" && l->ns == ns) {
        auto href = l->attr("href");
        if (!href) continue;
        e.links.push_back({trim(*href), l->attr("rel").value_or("alternate")});
      }
      if (l->name == "author" && l->ns == ns) {
        if (auto name = text_of(l->child("name", ns))) e.authors.push_back(trim(*name));
      }
    }
    if (e.authors.empty())
      if (const Node* a = kid(root, "author"))
        if (auto name = text_of(a->child("name", ns))) e.authors.push_back(trim(*name));
    f.entries.push_back(std::move(e));
  }
  return f;
}

// "email (Name)" and "Name (email)" give the name; anything else as is.
std::string person_name(const std::string& text) {
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return text;
  const std::string inside = trim(std::string_view(text).substr(open + 1, close - open - 1));
  const std::string outside = trim(std::string_view(text).substr(0, open));
  if (outside.find('@') != std::string::npos) return inside;
  if (inside.find('@') != std::string::npos) return outside;
  return text;
}

Entry read_rss_item(const Node& item) {
  Entry e;
  auto plain = [&](std::string_view name) -> const Node* {
    for (const Node* c : item.children())
      if (c->name == name && (c->ns.empty() || c->ns.starts_with("http://purl.org/rss/1.0/") ||
                              c->ns.starts_with("http://my.netscape.com/rdf/") ||
                              c->ns == "http://backend.userland.com/rss2"))
        return c;
    return nullptr;
  };
  if (auto g = text_of(plain("guid"))) e.id = trim(*g);
  e.title = markup_of(plain("title"));
  if (!e.title) e.title = text_of(item.child("title", kDc));
  e.summary = markup_of(plain("description"));
  if (!e.summary) e.summary = text_of(item.child("description", kDc));
  e.content = markup_of(item.child("encoded", kContent));
  e.published = text_of(plain("pubDate"));
  if (!e.published) e.published = text_of(item.child("date", kDc));
  e.updated = text_of(item.child("updated", kAtom10));
  if (auto l = text_of(plain("link")); l && !trim(*l).empty())
    e.links.push_back({trim(*l), std::nullopt});
  for (const Node* c : item.children())
    if (c->name == "link" && c->ns == kAtom10)
      if (auto href = c->attr("href"))
        e.links.push_back({trim(*href), c->attr("rel").value_or("alternate")});
  if (auto a = text_of(plain("author"))) e.authors.push_back(person_name(trim(*a)));
  for (const Node* c : item.children())
    if (c->name == "creator" && c->ns == kDc) e.authors.push_back(trim(c->all_text()));
  if (auto lang = text_of(item.child("language", kDc))) e.language = trim(*lang);
  return e;
}

Feed read_rss(const Node& root) {
  Feed f;
  const Node* channel = nullptr;
  for (const Node* c : root.children())
    if (c->name == "channel") channel = c;
  if (channel) {
    for (const Node* c : channel->children()) {
      if (c->name == "title" && !f.title &&
          (c->ns.empty() || c->ns.starts_with("http://purl.org/rss/1.0/") ||
           c->ns.starts_with("http://my.netscape.com/")))
        f.title = c->all_text();
      if (c->name == "description" && !f.description && c->ns != kDc) f.description = markup_of(c);
      if (c->name == "language" && !f.language) f.language = trim(c->all_text());
    }
    if (!f.title) f.title = text_of(channel->child("title", kDc));
    if (!f.language) f.language = text_of(channel->child("language", kDc));
    if (!f.description)
      f.description =
          text_of(channel->child("subtitle", "http://www.itunes.com/dtds/podcast-1.0.dtd"));
  }
  // RSS 0.9x/2.0 keep items inside the channel, RDF beside it.
  for (const Node* holder : {channel, &root}) {
    if (!holder) continue;
    for (const Node* c : holder->children())
      if (c->name == "item") f.entries.push_back(read_rss_item(*c));
  }
  return f;
}

core::Result<Feed> read_json_feed(std::string_view doc) {
  auto parsed = core::parse_json(doc);
  if (!parsed) return core::fail("invalid JSON: " + parsed.error().message);
  const Json& j = *parsed;
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string() ||
      !j["version"].get<std::string>().starts_with("https://jsonfeed.org/version/"))
    return core::fail("not a JSON Feed document");
  auto str = [](const Json& o, const char* k) -> std::optional<std::string> {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Feed f;
  f.title = str(j, "title");
  f.description = str(j, "description");
  f.language = str(j, "language");
  auto authors_of = [&](const Json& o, std::vector<std::string>& out) {
    if (o.contains("authors") && o["authors"].is_array())
      for (const auto& a : o["authors"])
        if (auto n = str(a, "name")) out.push_back(*n);
    if (out.empty() && o.contains("author"))
      if (auto n = str(o["author"], "name")) out.push_back(*n);
  };
  std::vector<std::string> feed_authors;
  authors_of(j, feed_authors);
  if (j.contains("items") && j["items"].is_array()) {
    for (const auto& item : j["items"]) {
      Entry e;
      if (item.is_object() && item.contains("id")) {
        if (item["id"].is_string()) e.id = item["id"].get<std::string>();
        else if (item["id"].is_number_integer()) e.id = item["id"].dump();
      }
      e.title = str(item, "title");
      e.summary = str(item, "summary");
      e.content = str(item, "content_html");
      if (!e.content) e.content = str(item, "content_text");
      e.published = str(item, "date_published");
      e.updated = str(item, "date_modified");
      e.language = str(item, "language");
      if (auto u = str(item, "url")) e.links.push_back({*u, std::nullopt});
      if (auto u = str(item, "external_url")) e.links.push_back({*u, std::string("related")});
      if (item.is_object()) authors_of(item, e.authors);
      if (e.authors.empty()) e.authors = feed_authors;
      f.entries.push_back(std::move(e));
    }
  }
  return f;
}

bool blank(const std::optional<std::string>& s) { return !s || core::trim_white_space(*s).empty(); }

std::string fallback_id(const Entry& e, const std::string& link) {
  core::Sha256 sha;
  // With a link: link and title. Without one: title, content and the date as
  // written, so the same entry gets the same id on every fetch.
  if (!link.empty()) {
    sha.update(link);
    sha.update(std::string_view("\0", 1));
    sha.update(e.title.value_or(""));
  } else {
    sha.update(e.title.value_or(""));
    sha.update(std::string_view("\0", 1));
    sha.update(e.content.value_or(e.summary.value_or("")));
    sha.update(std::string_view("\0", 1));
    sha.update(e.published.value_or(e.updated.value_or("")));
  }
  return sha.finish_hex();
}

Json to_json(const Feed& f) {
  Json out;
  out["title"] = f.title.value_or("Untitled Feed");
  out["description"] = blank(f.description) ? Json(nullptr) : Json(*f.description);
  const std::string feed_language = f.language.value_or("");
  Json entries = Json::array();
  const std::uint64_t now_ms = now_millis();  // read once: seconds and millis of one instant
  const std::string now = rfc3339_utc(FeedInstant{static_cast<std::int64_t>(now_ms / 1000),
                                                  static_cast<std::int32_t>(now_ms % 1000)});
  for (const auto& e : f.entries) {
    Json j;
    j["title"] = e.title ? trim(*e.title) : std::string("Untitled");
    std::string url;
    for (const auto& l : e.links)
      if (l.rel && (*l.rel == "alternate" || l.rel->empty())) {
        url = l.href;
        break;
      }
    if (url.empty() && !e.links.empty()) url = e.links.front().href;
    j["url"] = url;
    std::string id = e.id.value_or("");
    if (id.empty()) id = fallback_id(e, url);
    j["guid"] = id;
    const std::string summary = e.summary.value_or("");
    j["summary"] = summary;
    j["content"] = blank(e.content) ? summary : *e.content;
    std::optional<FeedInstant> when;
    if (e.published) when = parse_feed_date(*e.published);
    if (!when && e.updated) when = parse_feed_date(*e.updated);
    j["published_at"] = when ? rfc3339_utc(*when) : now;
    j["author"] = e.authors.empty() ? std::string() : e.authors.front();
    j["language"] =
        normalize_language(e.language && !e.language->empty() ? *e.language : feed_language);
    entries.push_back(std::move(j));
  }
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace

std::string normalize_language(std::string_view text) {
  const std::string lower = core::to_lower_full(text);
  if (lower.size() < 2) return "other";
  for (std::string_view p : {"zh", "en", "ja"})
    if (lower.starts_with(p)) return std::string(p);
  return "other";
}

JsonResult SyndicationParser::parse(std::span<const std::uint8_t> document) {
  std::string_view doc(reinterpret_cast<const char*>(document.data()), document.size());
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  while (!doc.empty() && std::isspace(static_cast<unsigned char>(doc.front())))
    doc.remove_prefix(1);
  if (doc.empty()) return core::fail("parse_failed:empty document");
  if (doc.front() == '{') {
    auto f = read_json_feed(doc);
    if (!f) return core::fail("parse_failed:" + f.error());
    return to_json(*f);
  }
  auto root = parse_xml(doc);
  if (!root) return core::fail("parse_failed:" + root.error());
  const Node& r = *root->root;
  if (r.name == "feed" && (r.ns == kAtom10 || r.ns == kAtom03)) return to_json(read_atom(r));
  if (r.name == "rss" || r.name == "RDF") return to_json(read_rss(r));
  return core::fail("parse_failed:unknown feed type");
}

}  // namespace ostrel::feed
