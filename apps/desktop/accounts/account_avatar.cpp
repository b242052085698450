/*
 * Produces and stores account pictures as JSON answers: a picked local file becomes Base64 with
 * its media type, and the service's image becomes a data URL. A command passes through plan, which
 * checks the parameters and fixes the request, then through the exchange loop in avatar, then
 * through evaluate, which turns the status and body into a result or an error code. The session
 * state is shared with the other account operations: a 401 may replace its tokens, and one
 * particular refusal ends the session. Picking a file touches neither session nor network.
 */
#include "apps/desktop/accounts/account_avatar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "apps/desktop/accounts/native_requests.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::accounts {
namespace {

using Refusal = std::unexpected<std::string>;
Refusal fail_code(std::string_view code) { return core::fail(std::string(code)); }

constexpr unsigned char kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kJpegSignature[] = {0xFF, 0xD8, 0xFF};
constexpr std::size_t kMaxMediaTypeBytes = 16;
// Three characters of "av_" plus 64 lower-case hex digits; asset_id_ok demands exactly this length
// before it looks at the digits.
constexpr std::size_t kAssetIdBytes = 67;
// Counts the first request too, so a 401 leads to at most one refresh and one repeat.
constexpr int kAttempts = 2;
constexpr std::size_t kUuidTextBytes = 36;

template <std::size_t N>
bool starts_with(std::string_view bytes, const unsigned char (&signature)[N]) {
  if (bytes.size() < N) return false;
  // The cast matters where char is signed: there a byte such as 0x89 reads as a negative number
  // and would never equal the unsigned table entry.
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<unsigned char>(bytes[i]) != signature[i]) return false;
  return true;
}

// Checks that the declared type and the leading bytes agree. Nothing past the signature is
// examined and the image is not decoded; a type other than these two is a mismatch.
bool signature_matches(std::string_view media_type, std::string_view bytes) {
  if (media_type == "image/png") return starts_with(bytes, kPngSignature);
  if (media_type == "image/jpeg") return starts_with(bytes, kJpegSignature);
  return false;
}

core::OrderedJson data_url(std::string_view media_type, std::string_view body) {
  core::OrderedJson out = core::OrderedJson::object();
  out["data_url"] = "data:" + std::string(media_type) + ";base64," + core::base64_encode(body);
  return out;
}

// The header's value when every byte is visible ASCII or tab.
std::optional<std::string> visible_header(const RawAnswer& answer, std::string_view name) {
  auto value = answer.header(name);
  if (!value) return std::nullopt;
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    // One unacceptable byte discards the whole value, so evaluate treats such a header as if it
    // were missing.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

bool asset_id_ok(std::string_view id) {
  if (id.size() != kAssetIdBytes || !id.starts_with("av_")) return false;
  for (char c : id.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Everything avatar needs to build the request again for a second attempt. media_type is empty for
// downloads, which then send no Content-Type, and asset_id is set only for adminAvatar.
struct Plan {
  std::string method;
  std::string path;
  std::string media_type;
  std::string body;
  std::string asset_id;
};

// Validates before any request is made. Names other than the two tested here fall through to the
// user's own download, so callers filter with is_avatar_operation first.
core::Result<Plan> plan(std::string_view operation, const core::Json& params) {
  Plan out;
  if (operation == "adminAvatar") {
    auto user = OSTREL_TRY(field(params, "user_id", kUuidTextBytes));
    auto canonical = core::canonical_uuid_text(user);
    // The id must already be in canonical spelling, because this exact text is placed in the path.
    if (!canonical || *canonical != user) return fail_code(kInvalidOperation);
    auto asset = OSTREL_TRY(field(params, "asset_id", kAssetIdBytes));
    if (!asset_id_ok(asset)) return fail_code(kInvalidOperation);
    out.method = "GET";
    out.path = "/v1/admin/users/" + user + "/avatar";
    out.asset_id = std::move(asset);
    return out;
  }
  if (operation == "uploadAvatar") {
    auto expected = params.is_object() ? params.find("expected_version") : params.end();
    // A missing, zero or non-unsigned version is refused here, which is also what makes the later
    // dereference of json_unsigned valid.
    if (!params.is_object() || expected == params.end() ||
        json_unsigned(*expected).value_or(0) == 0)
      return fail_code(kInvalidOperation);
    auto media_type = OSTREL_TRY(field(params, "media_type", kMaxMediaTypeBytes));
    if (media_type != "image/png" && media_type != "image/jpeg") return fail_code(kInvalidAvatar);
    auto data = OSTREL_TRY(field(params, "data", kMaxAvatarBase64Bytes));
    auto bytes = core::base64_decode(data);
    // The Base64 cap alone is not exact: 2,796,204 characters are 699,051 groups of four and can
    // decode to 2,097,153 bytes, one above the limit, so the decoded size is checked as well.
    if (!bytes || bytes->empty() || bytes->size() > kMaxAvatarBytes)
      return fail_code(kInvalidAvatar);
    out.body.assign(bytes->begin(), bytes->end());
    if (!signature_matches(media_type, out.body)) return fail_code(kInvalidAvatar);
    out.method = "PUT";
    out.path = "/v1/me/avatar?expected_version=" + std::to_string(*json_unsigned(*expected));
    out.media_type = std::move(media_type);
    return out;
  }
  out.method = "GET";
  out.path = "/v1/me/avatar";
  return out;
}

// Maps one final answer to a result. Only a success status yields data; in the other cases the
// caller gets a short error code, not the service's own text.
core::Result<core::OrderedJson> evaluate(std::string_view operation, const Plan& plan,
                                         const RawAnswer& answer, State& state,
                                         AccountNative& native) {
  if (answer.status >= 200 && answer.status <= 299) {
    if (operation == "uploadAvatar") {
      auto value = core::parse_ordered_json(answer.body);
      if (!value) return fail_code(kInvalidResponse);
      return std::move(*value);
    }
    if (operation == "adminAvatar") {
      auto etag = visible_header(answer, "etag");
      // The tag must be the requested id in double quotes, so a picture of another revision is
      // refused rather than shown as the requested one. A missing tag or one with a W/ prefix
      // fails too.
      if (!etag || *etag != "\"" + plan.asset_id + "\"")
        return fail_code("asset_revision_mismatch");
    }
    const auto type = visible_header(answer, "content-type").value_or("");
    if (type != "image/png" && type != "image/jpeg") return fail_code(kInvalidResponse);
    return data_url(type, answer.body);
  }
  // Decided by status alone, before the body is parsed. avatar has already spent its one refresh
  // when a 401 arrives here.
  if (answer.status == 401) return fail_code(kSessionRequired);
  std::optional<std::string> code;
  if (auto parsed = core::parse_json(answer.body);
      parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
    code = (*parsed)["error"].get<std::string>();
  // Tested ahead of the status table because this code must also end the local session, whichever
  // error status carried it. With no readable code the optional is empty and never matches.
  if (code == kAccountNotEligible) {
    end_session(state, native);
    return fail_code(kAccountNotEligible);
  }
  switch (answer.status) {
    case 400:
    case 413: return fail_code(kInvalidAvatar);
    case 403: return fail_code("forbidden");
    case 404: return fail_code("avatar_not_found");
    case 409: return fail_code("conflict");
    default: return fail_code(kServiceUnavailable);
  }
}

}  // namespace

bool is_avatar_operation(std::string_view operation) {
  return operation == "avatar" || operation == "uploadAvatar" || operation == "adminAvatar";
}

core::Result<core::OrderedJson> read_picked_avatar(const std::filesystem::path& path) {
  struct stat info {};
  // lstat describes the link itself, so a symbolic link is not a regular file here and is refused,
  // as are directories and devices.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxAvatarBytes)
    return fail_code(kInvalidAvatar);
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_code(kInvalidAvatar);
  // One byte of room beyond the limit lets the loop notice a file that grew after the size check:
  // reading 2,097,153 bytes proves it too large without reading the rest.
  std::string bytes(kMaxAvatarBytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got == 0 || got > kMaxAvatarBytes) return fail_code(kInvalidAvatar);
  bytes.resize(got);
  std::string extension = path.extension().string();
  // extension() keeps the dot, so ".PNG" becomes "PNG" here and "png" after the loop below.
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string media_type;
  if (extension == "png") media_type = "image/png";
  else if (extension == "jpg" || extension == "jpeg") media_type = "image/jpeg";
  else return fail_code(kInvalidAvatar);
  if (!signature_matches(media_type, bytes)) return fail_code(kInvalidAvatar);
  core::OrderedJson out = core::OrderedJson::object();
  out["data"] = core::base64_encode(bytes);
  out["media_type"] = media_type;
  return out;
}

core::Result<core::OrderedJson> pick_avatar(webview::DialogService& dialogs) {
  webview::FileDialogOptions options;
  options.title = std::string(kAvatarDialogTitle);
  options.filters = {{"图片", {"png", "jpg", "jpeg"}}};
  auto choice = dialogs.open_file(options);
  if (!choice) return fail_code(kInvalidAvatar);
  // The outer value is the dialog's success and the inner one the user's choice; an empty choice
  // means cancelled and is answered with null, not an error.
  if (!*choice) return core::OrderedJson(nullptr);
  const auto& paths = **choice;
  if (paths.size() != 1 || paths[0].empty() || paths[0].front() != '/')
    return fail_code(kInvalidAvatar);
  return read_picked_avatar(paths[0]);
}

core::Result<core::OrderedJson> avatar(std::string_view operation, const core::Json& params,
                                       State& state, AccountNative& native,
                                       const RuntimeConfig& configuration,
                                       const AccountClient& client, std::uint64_t generation) {
  // Planned once outside the loop, so both attempts send the same request.
  auto request = OSTREL_TRY(plan(operation, params));
  for (int attempt = 1;; ++attempt) {
    // Repeated on each round, since the refresh before a second attempt takes time in which the
    // session may have changed.
    OSTREL_TRY_VOID(native.current(generation));
    if (!state.tokens) return fail_code(kSessionRequired);
    auto url = account_api_url(configuration.api_base, request.path);
    if (!url) return fail_code(kConfigurationInvalid);
    RawRequest raw;
    raw.method = request.method;
    raw.url = url->href();
    // Read from the state on each round, so the second attempt carries the token that refresh left
    // there.
    raw.headers.push_back("Authorization: Bearer " + state.tokens->access_token);
    if (!request.media_type.empty()) raw.headers.push_back("Content-Type: " + request.media_type);
    // Copied, not moved, because a repeat after a 401 has to send the picture again.
    raw.body = request.body;
    raw.limit = kMaxAvatarBytes;
    raw.check_declared_length = false;
    auto answer = exchange(client, std::move(raw));
    if (!answer) {
      return fail_code(answer.error() == RawFailure::too_large ? kResponseTooLarge
                                                               : kServiceUnavailable);
    }
    if (answer->status == 401 && attempt < kAttempts) {
      OSTREL_TRY_VOID(refresh(state, native, configuration, client, generation));
      continue;
    }
    // Must precede evaluate: an answer that belongs to an overtaken session may neither be
    // returned nor end the current one.
    OSTREL_TRY_VOID(native.current(generation));
    return evaluate(operation, request, *answer, state, native);
  }
}

}  // namespace ostrel::desktop::accounts
