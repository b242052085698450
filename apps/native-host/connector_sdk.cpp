/*
 * Answers one JSON request with one JSON line, by running a node script from a checked bundle with
 * a secret from the keychain. serve reads the request to its end and passes it to perform, which
 * validates it and checks the bundle's files before it asks for the secret. relay then hands input
 * and secret to the worker and reduces the outcome to a result or a short error code. Codes travel
 * back through Answer, and serve alone turns them into a reply.
 */
#include "apps/native-host/connector_sdk.hpp"

#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "apps/native-host/user_mcp_launch.hpp"
#include "apps/native-host/worker_process.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/json.hpp"

namespace ostrel::native_host::connector_sdk {

namespace {

using core::Json;
using Answer = core::Result<Json, std::string>;

std::unexpected<std::string> fail(std::string_view code) {
  return std::unexpected(std::string(code));
}

// explicit_bzero is used because a plain memset before the string's end of life may be optimised
// away. The length stays as it was; the characters become zeros.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

const user_mcp::BundleCodes& bundle_codes() {
  static const user_mcp::BundleCodes codes{"bundle_unavailable", "bundle_invalid",
                                           "bundle_integrity",   "bundle_unavailable",
                                           "bundle_unavailable", "bundle_unavailable"};
  return codes;
}

// The CA file the checked endpoint file names, if any: a bare name beside
// it, so that it can be held to the manifest too.
core::Result<std::optional<std::string>, std::string> endpoint_ca_file(const std::string& path) {
  auto fd = core::open_regular_at(AT_FDCWD, path, {.max_bytes = kEndpointFileLimit});
  // A file over the limit counts as bad content; any other failure to open it counts as a missing
  // bundle.
  if (!fd) return fail(fd.error() == EFBIG ? "bundle_invalid" : "bundle_unavailable");
  std::string text;
  std::array<char, 4096> chunk{};
  while (true) {
    ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("bundle_unavailable");
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  auto endpoints = core::parse_json(text);
  if (!endpoints || !endpoints->is_object()) return fail("bundle_invalid");
  auto ca = endpoints->find("caFile");
  // No "caFile" is a success holding an empty optional, which perform tells apart from an error
  // and answers by skipping the second check.
  if (ca == endpoints->end()) return std::optional<std::string>();
  if (!ca->is_string()) return fail("bundle_invalid");
  const std::string& name = ca->get_ref<const std::string&>();
  // The length 3 is spelled out so that the NUL belongs to the set; without it the view would end
  // before it. "ca.pem" passes, "certs/ca.pem" and ".." do not.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fail("bundle_invalid");
  }
  return std::optional<std::string>(name);
}

Answer relay(const std::string& node, const std::string& worker, const Json& input,
             std::string_view secret, const Options& options) {
  auto input_text = core::canonical_json(input);
  if (!input_text) return fail("protocol_error");
  // The text is put together by hand so that the secret goes into a buffer wipe can reach, not
  // into a Json value.
  std::string text = "{\"input\":" + *input_text + ",\"secret\":";
  if (!core::append_json_string(text, secret)) {
    wipe(text);
    return fail("protocol_error");
  }
  text += "}";
  auto ran = run_worker(node, {worker}, text, kOutputLimit, options.time_limit);
  // Wiped before the outcome is looked at, so every return below is covered.
  wipe(text);
  switch (ran.kind) {
    // A worker that ran out of time may already have acted, so this must not be reported as a
    // plain failure.
    case WorkerResult::Kind::timed_out: return fail("outcome_unknown");
    case WorkerResult::Kind::unavailable:
    case WorkerResult::Kind::unreadable:
    case WorkerResult::Kind::write_failed: return fail("connector_unavailable");
    case WorkerResult::Kind::output: break;
  }
  auto output = core::parse_json(ran.bytes);
  if (!output) return fail("response_invalid");
  // Accepts exactly {"ok":true,"result":...}. Other valid JSON, such as {"ok":false}, becomes
  // connector_unavailable, while text that does not parse was response_invalid above.
  if (!output->is_object() || output->size() != 2 || !output->contains("ok") ||
      (*output)["ok"] != true || !output->contains("result")) {
    return fail("connector_unavailable");
  }
  return Json{{"ok", true}, {"result", (*output)["result"]}};
}

Answer perform(std::string& bytes, const Options& options) {
  static const std::set<std::string> operations = {"create",  "verify",  "deploy",
                                                   "project", "observe", "projects"};
  auto parsed = core::parse_json(bytes);
  wipe(bytes);
  if (!parsed || !parsed->is_object() || parsed->size() != 2 ||
      !parsed->contains("credentialRef") || !(*parsed)["credentialRef"].is_string() ||
      !parsed->contains("input")) {
    return fail("protocol_error");
  }
  const Json& input = (*parsed)["input"];
  if (!input.is_object() || !input.contains("operation") || !input["operation"].is_string() ||
      !operations.contains(input["operation"].get<std::string>()) || !input.contains("region") ||
      (input["region"] != "global" && input["region"] != "china")) {
    return fail("protocol_error");
  }
  std::string directory;
  if (options.bundle) {
    directory = *options.bundle;
  } else {
    auto found = user_mcp::bundle_directory();
    if (!found) return fail("bundle_unavailable");
    directory = *found;
  }
  // The paths are used by position, in the order of the names asked for: node, worker script,
  // endpoint file.
  auto paths = user_mcp::check_bundle(
      directory, {"node", std::string(kWorkerScript), std::string(kEndpointFile)}, bundle_codes());
  if (!paths) return fail(paths.error());
  // The CA file's name is known only from the endpoint file, so it needs a second check, made
  // after that file has passed its own.
  auto ca = endpoint_ca_file((*paths)[2]);
  if (!ca) return fail(ca.error());
  if (*ca) {
    auto checked = user_mcp::check_bundle(directory, {**ca}, bundle_codes());
    if (!checked) return fail(checked.error());
  }
  auto done = options.keychain.with_secret(
      (*parsed)["credentialRef"].get<std::string>(), [&](std::string_view secret) {
        return relay((*paths)[0], (*paths)[1], input, secret, options);
      });
  // Two layers of result: done fails when the keychain gave no secret, while relay's own error
  // lies inside it and is returned below.
  if (!done) return fail(credentials::error_code(done.error()));
  return std::move(*done);
}

}  // namespace

bool serve(int input_fd, int output_fd, const Options& options) {
  std::string bytes;
  std::array<char, 65536> chunk{};
  Answer answer = fail("protocol_error");
  bool read = true;
  while (true) {
    ssize_t got = ::read(input_fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read = false;
      break;
    }
    if (got == 0) break;
    // Tested before appending, so bytes never grows past the limit; a request of exactly the limit
    // is accepted.
    if (bytes.size() + static_cast<std::size_t>(got) > kRequestLimit) {
      answer = fail("resource_limit");
      read = false;
      break;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (read) answer = perform(bytes, options);
  // Also covers the paths on which perform never ran.
  wipe(bytes);
  Json line = answer ? *answer : Json{{"error", answer.error()}, {"ok", false}};
  auto text = core::canonical_json(line);
  if (!text) text = std::string(R"({"error":"response_invalid","ok":false})");
  *text += "\n";
  // The return value tells whether the reply was written, not whether the request succeeded: an
  // error line that goes out gives true.
  return static_cast<bool>(core::write_all(output_fd, *text));
}

bool serve(int input_fd, int output_fd) {
  return serve(
      input_fd, output_fd,
      Options{credentials::Keychain::system(std::string(credentials::kRunvaleCredentialService))});
}

}  // namespace ostrel::native_host::connector_sdk
