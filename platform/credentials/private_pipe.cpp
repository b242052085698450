#include "platform/credentials/private_pipe.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/text.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/credentials/pipe_io.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::credentials {
namespace {

enum class Operation { store, remove };

struct Request {
  Operation operation = Operation::remove;
  Secret handle;
  Secret secret;
};

// A strict reader for the one request shape: an object whose members are all
// strings, each name once. Every other JSON value would be refused anyway
// (wrong type or unknown member), so this subset gives the same answers as a
// full parse, while every decoded byte lands in a self-wiping buffer.
class RequestReader {
 public:
  explicit RequestReader(std::string_view text) : text_(text) {}

  std::optional<Request> read() {
    skip_space();
    if (!take('{')) return std::nullopt;
    Secret operation = Secret::with_capacity(text_.size());
    Secret handle = Secret::with_capacity(text_.size());
    Secret secret = Secret::with_capacity(text_.size());
    bool seen_operation = false, seen_handle = false, seen_secret = false;
    skip_space();
    if (!take('}')) {
      Secret name = Secret::with_capacity(text_.size());
      while (true) {
        skip_space();
        name.clear();
        if (!read_string(name)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        Secret* target = nullptr;
        bool* seen = nullptr;
        if (name.view() == "operation") {
          target = &operation, seen = &seen_operation;
        } else if (name.view() == "handle") {
          target = &handle, seen = &seen_handle;
        } else if (name.view() == "secret") {
          target = &secret, seen = &seen_secret;
        } else {
          return std::nullopt;  // not a member of either kind
        }
        if (*seen) return std::nullopt;  // repeated member
        *seen = true;
        if (!read_string(*target)) return std::nullopt;
        skip_space();
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;  // trailing characters
    if (!seen_operation || !seen_handle) return std::nullopt;
    Request request;
    if (operation.view() == "store" && seen_secret) {
      request.operation = Operation::store;
    } else if (operation.view() == "remove" && !seen_secret) {
      request.operation = Operation::remove;
    } else {
      return std::nullopt;
    }
    request.handle = std::move(handle);
    request.secret = std::move(secret);
    return request;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<unsigned> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  static bool append_code_point(Secret& out, unsigned cp) {
    char bytes[4];
    const std::size_t n = core::encode_utf8(static_cast<char32_t>(cp), bytes);
    const bool ok = out.append(std::string_view(bytes, n));
    wipe(bytes, sizeof bytes);
    return ok;
  }

  bool read_escape(Secret& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    switch (c) {
      case '"': return out.push_back('"');
      case '\\': return out.push_back('\\');
      case '/': return out.push_back('/');
      case 'b': return out.push_back('\b');
      case 'f': return out.push_back('\f');
      case 'n': return out.push_back('\n');
      case 'r': return out.push_back('\r');
      case 't': return out.push_back('\t');
      case 'u': break;
      default: return false;
    }
    auto unit = hex4();
    if (!unit) return false;
    unsigned cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one; anything
      // else could not be written as UTF-8.
      if (!take('\\') || !take('u')) return false;
      auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    return append_code_point(out, cp);
  }

  // A JSON string into `out`; raw bytes must be UTF-8 and not control
  // characters.
  bool read_string(Secret& out) {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!read_escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;
      // Take the run of plain bytes up to the next quote, escape or control
      // byte, checked as UTF-8 as a whole.
      std::size_t end = pos_;
      while (end < text_.size()) {
        const unsigned char b = static_cast<unsigned char>(text_[end]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++end;
      }
      const std::string_view run = text_.substr(pos_, end - pos_);
      if (!core::is_valid_utf8(run) || !out.append(run)) return false;
      pos_ = end;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

core::Status<CredentialError> perform(std::string_view input) {
  RequestReader reader(input);
  std::optional<Request> request = reader.read();
  if (!request) return core::fail(CredentialError::protocol_error);
  // Always the system keychain: this mode reads no environment variable.
  const Keychain keychain = Keychain::system(std::string(kRunvaleCredentialService));
  if (request->operation == Operation::store) {
    return keychain.store(request->handle.view(), request->secret.view());
  }
  return keychain.remove(request->handle.view());
  // `request` (handle and secret) is zeroed on the way out.
}

}  // namespace

core::Status<int> serve(int input_fd, int output_fd) {
  Secret input = Secret::with_capacity(kMaxPipeRequestBytes + 1);
  const auto read = read_to_end(input_fd, input);
  core::Status<CredentialError> outcome;
  if (!read) {
    outcome = core::fail(CredentialError::credential_unavailable);
  } else if (input.size() > kMaxPipeRequestBytes) {
    outcome = core::fail(CredentialError::resource_limit);
  } else {
    outcome = perform(input.view());
  }
  input.clear();

  // Neither answer carries the secret or the handle.
  const core::Json answer = outcome
                                ? core::Json{{"ok", true}}
                                : core::Json{{"error", std::string(error_code(outcome.error()))}};
  return write_all(output_fd, core::canonical_json(answer).value_or("") + "\n");
}

int run_credential_stdio(int input_fd, int output_fd) {
  // A caller that has gone away must not kill the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  // This mode writes nothing to standard error, and that includes the
  // warnings GLib and libsecret would print there. The writer can be set
  // only once per process.
  static std::once_flag silence;
  std::call_once(silence, [] {
    g_log_set_writer_func(
        [](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
        nullptr, nullptr);
  });
  // An answer that cannot be written has no one to be reported to.
  (void)serve(input_fd, output_fd);
  return 0;
}

}  // namespace ostrel::credentials
