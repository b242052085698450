#include "contexts/retrieval/record_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "platform/core/json_record.hpp"

namespace ostrel::retrieval {

namespace {

using core::fail;
using core::Result;
using core::Status;

// ---- Text parsing with repeated members kept --------------------------------

class KeepingBuilder : public nlohmann::json_sax<core::OrderedJson> {
 public:
  using J = core::OrderedJson;
  explicit KeepingBuilder(J& root) : root_(root) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t&) override { return put(J()); }
  bool start_object(std::size_t) override { return open(J::object()); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    if (!error_) error_ = fmt::format("invalid JSON at byte {}", position);
    return false;
  }

  std::optional<std::string> error_;

 private:
  J* place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    // The object's own container: emplace_back keeps a repeated key.
    auto& members = static_cast<J::object_t::Container&>(*parent->get_ptr<J::object_t*>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }
  bool put(J value) {
    place(std::move(value));
    return true;
  }
  bool open(J value) {
    if (stack_.size() >= core::kJsonNestingLimit) {
      error_ = "JSON nesting is too deep";
      return false;
    }
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> stack_;
  std::string key_;
};

// ---- Found-value descriptions -------------------------------------------------

template <class J>
std::string found(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.template get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.template get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.template get<double>());
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

constexpr std::string_view kU64 = "u64";
constexpr std::string_view kString = "a string";

template <class J>
Result<std::uint64_t> read_u64(const J& v) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail(core::invalid_value(found(v), kU64));
  }
  return fail(core::invalid_type(found(v), kU64));
}

template <class J>
Result<std::optional<std::uint64_t>> read_opt_u64(const J& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(OSTREL_TRY(read_u64(v)));
}

template <class J>
Result<std::string> read_string(const J& v) {
  if (v.is_string()) return v.template get<std::string>();
  return fail(core::invalid_type(found(v), kString));
}

// ---- A record's members, object or array form --------------------------------

// One declared member: its name, whether it must be given, and how to read it.
template <class J>
struct Member {
  std::string_view name;
  enum Presence { required, defaulted, optional } presence;
  std::function<Status<>(const J&)> read;
};

// Reads the members of `value` (an object) in document order: unknown names
// are skipped, a known name given twice is refused, the first problem met
// wins, then the first missing required member in declaration order.
template <class J>
Status<> read_object_members(const J& value, std::span<const Member<J>> members,
                             std::string_view skip = {}) {
  std::vector<bool> seen(members.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string_view name = it.key();
    if (!skip.empty() && name == skip) continue;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name != name) continue;
      if (seen[i]) return fail(core::duplicate_field(name));
      seen[i] = true;
      OSTREL_TRY_VOID(members[i].read(it.value()));
      break;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!seen[i] && members[i].presence == Member<J>::required) {
      return fail(core::missing_field(members[i].name));
    }
  }
  return {};
}

// ---- SearchLocation ------------------------------------------------------------

constexpr std::array<std::string_view, 6> kVariantNames = {"Text", "Pdf",  "Csv",
                                                           "Xlsx", "Pptx", "Docx"};

template <class J>
std::vector<Member<J>> location_members(SearchLocation& loc) {
  using M = Member<J>;
  auto u = [](std::uint64_t& out) {
    return [&out](const J& v) -> Status<> {
      out = OSTREL_TRY(read_u64(v));
      return {};
    };
  };
  auto s = [](std::string& out) {
    return [&out](const J& v) -> Status<> {
      out = OSTREL_TRY(read_string(v));
      return {};
    };
  };
  auto o = [](std::optional<std::uint64_t>& out) {
    return [&out](const J& v) -> Status<> {
      out = OSTREL_TRY(read_opt_u64(v));
      return {};
    };
  };
  switch (loc.index()) {
    case 0: {
      auto& l = std::get<0>(loc);
      return {M{"line", M::required, u(l.line)}, M{"column", M::required, u(l.column)}};
    }
    case 1: {
      auto& l = std::get<1>(loc);
      return {M{"page", M::required, u(l.page)}, M{"quote", M::required, s(l.quote)},
              M{"occurrence", M::defaulted, u(l.occurrence)}};
    }
    case 2: {
      auto& l = std::get<2>(loc);
      return {M{"row", M::required, u(l.row)}, M{"column", M::required, u(l.column)},
              M{"quote", M::required, s(l.quote)}, M{"occurrence", M::defaulted, u(l.occurrence)}};
    }
    case 3: {
      auto& l = std::get<3>(loc);
      return {M{"sheet", M::required, s(l.sheet)}, M{"address", M::required, s(l.address)},
              M{"quote", M::required, s(l.quote)}, M{"occurrence", M::defaulted, u(l.occurrence)}};
    }
    case 4: {
      auto& l = std::get<4>(loc);
      return {M{"slide", M::required, u(l.slide)}, M{"block", M::required, u(l.block)},
              M{"quote", M::required, s(l.quote)}, M{"occurrence", M::defaulted, u(l.occurrence)}};
    }
    default: {
      auto& l = std::get<5>(loc);
      return {M{"paragraph", M::optional, o(l.paragraph)},
              M{"table", M::optional, o(l.table)},
              M{"row", M::optional, o(l.row)},
              M{"cell", M::optional, o(l.cell)},
              M{"quote", M::required, s(l.quote)},
              M{"occurrence", M::defaulted, u(l.occurrence)}};
    }
  }
}

SearchLocation empty_location(std::size_t index) {
  switch (index) {
    case 0: return TextLocation{};
    case 1: return PdfLocation{};
    case 2: return CsvLocation{};
    case 3: return XlsxLocation{};
    case 4: return PptxLocation{};
    default: return DocxLocation{};
  }
}

template <class J>
Result<std::size_t> read_kind(const J& v) {
  if (!v.is_string()) return fail(core::invalid_type(found(v), "variant identifier"));
  const auto& text = v.template get_ref<const std::string&>();
  for (std::size_t i = 0; i < kLocationKinds.size(); ++i) {
    if (kLocationKinds[i] == text) return i;
  }
  return fail(core::unknown_variant(text, kLocationKinds));
}

template <class J>
Result<SearchLocation> read_location_any(const J& value) {
  if (value.is_array()) {
    if (value.empty()) return fail(core::missing_field("kind"));
    std::size_t index = OSTREL_TRY(read_kind(value[0]));
    SearchLocation loc = empty_location(index);
    auto members = location_members<J>(loc);
    std::size_t given = value.size() - 1;
    std::size_t k = members.size();
    for (std::size_t i = 0; i < k; ++i) {
      if (i >= given) {
        if (members[i].name == "occurrence") break;
        return fail(core::invalid_length(
            given, fmt::format("struct variant SearchLocation::{} with {} elements",
                               kVariantNames[index], k)));
      }
      OSTREL_TRY_VOID(members[i].read(value[i + 1]));
    }
    if (given > k) return fail(core::invalid_length(given, core::elements_in_sequence(k)));
    return loc;
  }
  if (!value.is_object()) {
    return fail(core::invalid_type(found(value), "internally tagged enum SearchLocation"));
  }
  std::optional<std::size_t> index;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "kind") continue;
    if (index) return fail(core::duplicate_field("kind"));
    index = OSTREL_TRY(read_kind(it.value()));
  }
  if (!index) return fail(core::missing_field("kind"));
  SearchLocation loc = empty_location(*index);
  auto members = location_members<J>(loc);
  OSTREL_TRY_VOID(read_object_members<J>(value, members, "kind"));
  return loc;
}

// ---- Records -------------------------------------------------------------------

// Object form through read_object_members; array form with exactly the
// declared members in order.
template <class J>
Status<> read_record(const J& value, std::string_view record, std::span<const Member<J>> members) {
  if (value.is_object()) return read_object_members<J>(value, members);
  if (!value.is_array()) return fail(core::invalid_type(found(value), record));
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i >= value.size()) {
      return fail(core::invalid_length(value.size(),
                                       fmt::format("{} with {} elements", record, members.size())));
    }
    OSTREL_TRY_VOID(members[i].read(value[i]));
  }
  if (value.size() > members.size()) {
    return fail(core::invalid_length(value.size(), "fewer elements in array"));
  }
  return {};
}

template <class J, class T, class Read>
Result<std::vector<T>> read_sequence(const J& v, Read read) {
  if (!v.is_array()) return fail(core::invalid_type(found(v), "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(OSTREL_TRY(read(item)));
  return out;
}

template <class J>
Result<SearchSegment> read_segment_any(const J& value) {
  using M = Member<J>;
  SearchSegment segment;
  std::vector<M> members = {M{"text", M::required,
                              [&](const J& v) -> Status<> {
                                segment.text = OSTREL_TRY(read_string(v));
                                return {};
                              }},
                            M{"location", M::required, [&](const J& v) -> Status<> {
                                segment.location = OSTREL_TRY(read_location_any(v));
                                return {};
                              }}};
  OSTREL_TRY_VOID(read_record<J>(value, "struct SearchSegment", members));
  return segment;
}

template <class J>
Result<ExtractionResult> read_result_any(const J& value) {
  using M = Member<J>;
  ExtractionResult result;
  std::vector<M> members = {
      M{"segments", M::required,
        [&](const J& v) -> Status<> {
          result.segments = OSTREL_TRY((read_sequence<J, SearchSegment>(v, read_segment_any<J>)));
          return {};
        }},
      M{"warnings", M::required,
        [&](const J& v) -> Status<> {
          result.warnings = OSTREL_TRY((read_sequence<J, std::string>(v, read_string<J>)));
          return {};
        }},
      M{"error", M::optional, [&](const J& v) -> Status<> {
          if (v.is_null()) {
            result.error.reset();
          } else {
            result.error = OSTREL_TRY(read_string(v));
          }
          return {};
        }}};
  OSTREL_TRY_VOID(read_record<J>(value, "struct ExtractionResult", members));
  return result;
}

}  // namespace

core::Result<core::OrderedJson> parse_text_keeping_duplicates(std::string_view text) {
  core::OrderedJson root;
  KeepingBuilder builder(root);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok || builder.error_) {
    return fail(builder.error_ ? *builder.error_ : std::string("invalid JSON"));
  }
  return root;
}

core::Result<SearchLocation> read_location(const core::Json& value) {
  return read_location_any(value);
}
core::Result<SearchLocation> read_location(const core::OrderedJson& value) {
  return read_location_any(value);
}
core::Result<ExtractionResult> read_result(const core::Json& value) {
  return read_result_any(value);
}
core::Result<ExtractionResult> read_result(const core::OrderedJson& value) {
  return read_result_any(value);
}

core::Result<CachedExtraction> read_cached(const core::OrderedJson& value) {
  using J = core::OrderedJson;
  using M = Member<J>;
  CachedExtraction entry;
  std::vector<M> members = {M{"version", M::required,
                              [&](const J& v) -> Status<> {
                                auto n = OSTREL_TRY(read_u64(v));
                                if (n > std::numeric_limits<std::uint32_t>::max()) {
                                  return fail(core::invalid_value(found(v), "u32"));
                                }
                                entry.version = static_cast<std::uint32_t>(n);
                                return {};
                              }},
                            M{"stableId", M::required,
                              [&](const J& v) -> Status<> {
                                entry.stable_id = OSTREL_TRY(read_string(v));
                                return {};
                              }},
                            M{"hash", M::required,
                              [&](const J& v) -> Status<> {
                                entry.hash = OSTREL_TRY(read_string(v));
                                return {};
                              }},
                            M{"result", M::required, [&](const J& v) -> Status<> {
                                entry.result = OSTREL_TRY(read_result_any(v));
                                return {};
                              }}};
  OSTREL_TRY_VOID(read_record<J>(value, "struct CachedExtraction", members));
  return entry;
}

core::Result<ExtractionCache> read_cache_text(std::string_view text) {
  auto value = OSTREL_TRY(parse_text_keeping_duplicates(text));
  if (!value.is_object()) return fail(core::invalid_type(found(value), "a map"));
  ExtractionCache cache;
  for (auto it = value.begin(); it != value.end(); ++it) {
    cache.insert_or_assign(it.key(), OSTREL_TRY(read_cached(it.value())));
  }
  return cache;
}

}  // namespace ostrel::retrieval
