#pragma once
// Internal to the JSON codec: the SAX handler behind parse_json and the
// byte-array streaming parsers. Not for use outside platform/core.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/json_lexer.hpp"

namespace ostrel::core::json_detail {

// Where a byte array is streamed instead of being built as a DOM array.
struct ByteCapture {
  // Member names from the root object down to the array; empty for the root.
  std::span<const std::string_view> path;
  std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t max_bytes = 0;
};

// Builds a DOM while bounding depth and refusing duplicate keys, iteratively
// through an explicit stack of open containers. With a capture, the array at
// the capture path goes straight into the byte vector; a non-array value
// there is kept in the DOM so the caller's decoder reports its type.
template <class BasicJson>
class BoundedDomBuilder : public nlohmann::json_sax<BasicJson> {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedDomBuilder(BasicJson& root, JsonParseOptions options,
                    std::optional<ByteCapture> capture = std::nullopt)
      : root_(root), options_(options), capture_(capture) {}

  bool null() override { return capturing_ ? refuse_element("null") : put(BasicJson(nullptr)); }
  bool boolean(bool v) override {
    return capturing_ ? refuse_element("boolean") : put(BasicJson(v));
  }
  bool number_integer(number_integer_t v) override {
    // Only "-0" reaches here with a value in range.
    if (capturing_)
      return v >= 0 && v <= 255 ? push_byte(static_cast<std::uint64_t>(v)) : refuse_value();
    return put(BasicJson(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (capturing_) return v <= 255 ? push_byte(v) : refuse_value();
    return put(BasicJson(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return capturing_ ? refuse_element("floating point") : put(BasicJson(v));
  }
  bool string(string_t& v) override {
    return capturing_ ? refuse_element("string") : put(BasicJson(std::move(v)));
  }
  bool binary(binary_t&) override { return put(BasicJson()); }

  bool start_object(std::size_t) override {
    if (capturing_) return refuse_element("map");
    return open(BasicJson::value_t::object);
  }
  bool start_array(std::size_t) override {
    if (capturing_) return refuse_element("sequence");
    if (at_capture_target()) {
      capturing_ = true;
      capture_->bytes->clear();
      return true;
    }
    return open(BasicJson::value_t::array);
  }
  bool end_object() override { return close(); }
  bool end_array() override {
    if (capturing_) {
      capturing_ = false;
      captured_ = true;
      return true;
    }
    return close();
  }

  bool key(string_t& k) override {
    BasicJson* obj = stack_.back();
    bool repeated =
        obj->contains(k) || (captured_ && on_capture_parent() && k == capture_->path.back());
    if (options_.reject_duplicate_keys && repeated) {
      error_ = JsonParseError{JsonParseError::Kind::duplicate_key, 0, "duplicate object key", k};
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    if (!error_ && !capture_error_) {
      error_ = JsonParseError{JsonParseError::Kind::syntax, position,
                              "invalid JSON at byte " + std::to_string(position)};
    }
    return false;
  }

  std::optional<JsonParseError> error_;
  // A byte-array element or size refusal (the reader's message form).
  std::optional<std::string> capture_error_;
  bool captured() const { return captured_; }

 private:
  BasicJson* place(BasicJson value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    BasicJson* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    auto& slot = (*parent)[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(BasicJson value) {
    place(std::move(value));
    return true;
  }

  // True when the container being opened is an object on the capture path.
  bool next_object_on_path() const {
    if (!capture_ || capture_->path.empty()) return false;
    if (stack_.empty()) return true;
    std::size_t depth = stack_.size() - 1;
    return on_path_.back() && stack_.back()->is_object() && depth + 1 < capture_->path.size() &&
           pending_key_ == capture_->path[depth];
  }

  bool on_capture_parent() const {
    return capture_ && !capture_->path.empty() && !stack_.empty() && on_path_.back() &&
           stack_.size() == capture_->path.size();
  }

  bool at_capture_target() const {
    if (!capture_ || captured_) return false;
    if (capture_->path.empty()) return stack_.empty();
    return on_capture_parent() && stack_.back()->is_object() &&
           pending_key_ == capture_->path.back();
  }

  bool open(typename BasicJson::value_t type) {
    if (stack_.size() >= options_.max_depth) {
      error_ = JsonParseError{JsonParseError::Kind::too_deep, 0,
                              "nesting deeper than " + std::to_string(options_.max_depth)};
      return false;
    }
    bool on_path = type == BasicJson::value_t::object && next_object_on_path();
    stack_.push_back(place(BasicJson(type)));
    on_path_.push_back(on_path);
    return true;
  }

  bool close() {
    stack_.pop_back();
    on_path_.pop_back();
    return true;
  }

  bool push_byte(std::uint64_t v) {
    if (capture_->bytes->size() >= capture_->max_bytes) {
      capture_error_ = "byte array longer than " + std::to_string(capture_->max_bytes) + " bytes";
      return false;
    }
    capture_->bytes->push_back(static_cast<std::uint8_t>(v));
    return true;
  }

  bool refuse_value() {
    capture_error_ = "invalid value: integer, expected u8";
    return false;
  }

  bool refuse_element(std::string_view found) {
    capture_error_ = "invalid type: " + std::string(found) + ", expected u8";
    return false;
  }

  BasicJson& root_;
  JsonParseOptions options_;
  std::optional<ByteCapture> capture_;
  std::vector<BasicJson*> stack_;
  std::vector<bool> on_path_;
  string_t pending_key_;
  bool capturing_ = false;
  bool captured_ = false;
};

// Runs the strict parser over `text`; false on any refusal (the builder
// holds the reason). Library exceptions (allocation) stop here.
template <class BasicJson>
bool run_sax(std::string_view text, BoundedDomBuilder<BasicJson>& builder) {
  try {
    return lex_sax_parse(text, builder);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ostrel::core::json_detail
