/*
 * Serves one request per call: reads it to the end of the input, runs a Node worker on it and
 * writes one JSON line as the answer. serve hands the bytes to perform, which checks the shape,
 * the bundle and the launch before it asks the keychain for a secret, and run_with then starts the
 * worker and interprets its output. Failures travel back as a code plus a flag for an unknown
 * outcome. Secrets are scrubbed from results before they leave, and several buffers that held them
 * are zeroed after use.
 */
#include "apps/native-host/user_mcp.hpp"

#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "apps/native-host/user_mcp_launch.hpp"
#include "apps/native-host/worker_process.hpp"
#include "platform/core/fd_io.hpp"

namespace ostrel::native_host::user_mcp {

namespace {

struct Failure {
  std::string code;
  bool outcome_unknown = false;
};

using Answer = core::Result<Json, Failure>;

// Sets the unknown flag for this one code, so callers pass just the code. A worker's own failure
// does not come through here, since it brings its own flag.
std::unexpected<Failure> fail(std::string code) {
  bool unknown = code == "USER_MCP_OUTCOME_UNKNOWN";
  return std::unexpected(Failure{std::move(code), unknown});
}

// explicit_bzero is used because the compiler may drop a plain memset on memory that is not read
// again. Only the current size is cleared.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// Everything up to the end of the stream, or nothing past `limit` bytes
// ("limit" is set) or on a read failure.
std::optional<std::string> read_input(int fd, std::size_t limit, bool& over) {
  std::string data;
  std::array<char, 65536> chunk{};
  while (true) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      wipe(data);
      return std::nullopt;
    }
    if (got == 0) return data;
    // The check comes before the append, so data never grows past the limit; input of exactly
    // `limit` bytes is accepted.
    if (data.size() + static_cast<std::size_t>(got) > limit) {
      over = true;
      wipe(data);
      return std::nullopt;
    }
    data.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// An unknown member is refused instead of ignored. credentialRef and launchDigest may be null,
// which perform treats as no handle in the case of credentialRef.
bool valid_request(const Json& r) {
  if (!r.is_object()) return false;
  for (auto it = r.begin(); it != r.end(); ++it) {
    const std::string& k = it.key();
    if (k == "execution") continue;
    if (k == "credentialRef" || k == "launchDigest") {
      if (!it->is_string() && !it->is_null()) return false;
    } else if (k == "dataRoot" || k == "instanceId") {
      if (!it->is_string()) return false;
    } else if (k == "interactive") {
      if (!it->is_boolean()) return false;
    } else {
      return false;
    }
  }
  return r.contains("execution") && r.contains("dataRoot") && r.contains("instanceId");
}

// The pattern bounds what a worker can put into an error answer: the nine-byte prefix alone is the
// shortest code, and digits or lower case are refused.
bool worker_code(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() < 9 || text.size() > 95 || !text.starts_with("USER_MCP_")) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  constexpr std::string_view kMark = "[redacted]";
  // The search resumes after the inserted mark, so a secret that occurs in the mark itself, such
  // as "red", cannot make the loop run forever.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kMark.size())) {
    text.replace(at, what.size(), kMark);
  }
}

// Rebuilds the value recursively and cleans member names as well as strings. Numbers, booleans and
// null come back unchanged. Secrets are applied in the order given, so a caller whose secrets
// overlap must put the longer first.
Json scrub(const Json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const auto& s : secrets) replace_all(text, s);
    return text;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(scrub(item, secrets));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = it.key();
      for (const auto& s : secrets) replace_all(name, s);
      out[name] = scrub(*it, secrets);
    }
    return out;
  }
  return value;
}

// The worker's input: the secret is written straight into the text, which
// the caller zeroes, so no other copy of it is made.
std::optional<std::string> worker_input(const Json& execution, bool interactive,
                                        const std::optional<Launch>& launched,
                                        std::optional<std::string_view> secret) {
  auto execution_text = core::canonical_json(execution);
  auto launch_text = launched ? core::canonical_json(launched->description)
                              : core::Result<std::string>(std::string("null"));
  if (!execution_text || !launch_text) return std::nullopt;
  std::string text = "{\"execution\":" + *execution_text +
                     ",\"interactive\":" + (interactive ? "true" : "false") +
                     ",\"isolatedLaunch\":" + *launch_text + ",\"secret\":";
  if (secret) {
    if (!core::append_json_string(text, *secret)) {
      wipe(text);
      return std::nullopt;
    }
  } else {
    text += "null";
  }
  text += "}";
  return text;
}

// Holds references only, apart from auth and interactive, so it must not outlive perform, which
// owns the request and the launch.
struct Run {
  const Json& request;
  const Options& options;
  const Resources& resources;
  const std::optional<Launch>& launched;
  std::string auth;
  bool interactive;
};

// Runs the worker with the secret it may have and turns its output into the
// answer (steps after the credential is known).
Answer run_with(const Run& run, std::optional<std::string_view> stored,
                std::optional<std::string_view> handed) {
  auto input = worker_input(run.request["execution"], run.interactive, run.launched, handed);
  if (!input) return fail("USER_MCP_PROTOCOL_ERROR");
  auto ran = run_worker(
      run.resources.node, {"--max-old-space-size=128", run.resources.worker}, *input, kIoLimit,
      run.interactive ? run.options.interactive_time_limit : run.options.time_limit);
  wipe(*input);
  switch (ran.kind) {
    case WorkerResult::Kind::unavailable: return fail("USER_MCP_WORKER_UNAVAILABLE");
    case WorkerResult::Kind::timed_out: return fail("USER_MCP_OUTCOME_UNKNOWN");
    case WorkerResult::Kind::unreadable:
    case WorkerResult::Kind::write_failed: return fail("USER_MCP_RESPONSE_INVALID");
    case WorkerResult::Kind::output: break;
  }
  auto output = core::parse_json(ran.bytes);
  wipe(ran.bytes);
  if (!output) return fail("USER_MCP_RESPONSE_INVALID");
  // Only the boolean true is a success. This return comes before the keychain is written, so a
  // failed run leaves the stored OAuth state as it was.
  if (!output->is_object() || !output->contains("ok") || (*output)["ok"] != true) {
    Failure failure{"USER_MCP_CONNECTION_FAILED", false};
    if (output->is_object()) {
      if (output->contains("error") && worker_code((*output)["error"])) {
        failure.code = (*output)["error"].get<std::string>();
      }
      if (output->contains("outcomeUnknown") && (*output)["outcomeUnknown"].is_boolean()) {
        failure.outcome_unknown = (*output)["outcomeUnknown"].get<bool>();
      }
    }
    return std::unexpected(failure);
  }
  Json result = output->contains("result") ? (*output)["result"] : Json();
  if (run.auth == "oauth") {
    if (!output->contains("privateState")) return fail("USER_MCP_AUTH_REQUIRED");
    const Json& state = (*output)["privateState"];
    // The server may echo a token from before a refresh, so both the old and the new state are
    // scrubbed. An old state that does not parse stays null and adds no tokens.
    Json previous;
    if (stored) {
      auto parsed = core::parse_json(*stored);
      if (parsed) previous = std::move(*parsed);
    }
    result = redact_oauth_result(result, {previous, state});
    auto state_text = core::canonical_json(state);
    if (!state_text) return fail("USER_MCP_RESPONSE_INVALID");
    const Json& handle =
        run.request.contains("credentialRef") ? run.request["credentialRef"] : Json();
    if (!handle.is_string()) return fail("USER_MCP_AUTH_REQUIRED");
    // An empty state keeps nothing: a sign-in forgotten or abandoned leaves
    // no item behind, and a later run finds the handle as never signed in.
    auto saved = state.is_object() && state.empty()
                     ? run.options.keychain.remove(handle.get<std::string>())
                     : run.options.keychain.replace(handle.get<std::string>(), *state_text);
    wipe(*state_text);
    // A result is given out only once the new state is saved, so a store failure turns a
    // successful run into an error.
    if (!saved) return fail(std::string(credentials::error_code(saved.error())));
  } else if (stored) {
    // Whatever secret the run held is scrubbed, also for a server that was
    // not meant to see it.
    result = redact(result, *stored);
  }
  return Json{{"launchDigest", run.launched ? Json(run.launched->digest) : Json()},
              {"ok", true},
              {"result", result}};
}

Answer perform(std::string& bytes, const Options& options) {
  auto parsed = core::parse_json(bytes);
  // The raw request is zeroed as soon as it is parsed; everything after this works on the parsed
  // copy.
  wipe(bytes);
  if (!parsed || !valid_request(*parsed)) return fail("USER_MCP_PROTOCOL_ERROR");
  const Json& request = *parsed;
  const Json& execution = request["execution"];
  bool interactive = request.contains("interactive") && request["interactive"].get<bool>();
  if (!execution.is_object() || !execution.contains("operation") ||
      (execution["operation"] != "call" && execution["operation"] != "probe") ||
      (interactive && execution["operation"] != "probe")) {
    return fail("USER_MCP_PROTOCOL_ERROR");
  }
  const Json* definition = execution.contains("definition") ? &execution["definition"] : nullptr;
  const Json* auth = definition && definition->is_object() && definition->contains("auth")
                         ? &(*definition)["auth"]
                         : nullptr;
  if (auth == nullptr || !auth->is_string()) return fail("USER_MCP_CONFIGURATION_INVALID");
  const std::string& auth_text = auth->get_ref<const std::string&>();
  const bool has_ref = request.contains("credentialRef") && request["credentialRef"].is_string();
  if (auth_text != "none" && auth_text != "token" && auth_text != "oauth") {
    return fail("USER_MCP_AUTH_REQUIRED");
  }
  if (auth_text != "none" && !has_ref) return fail("USER_MCP_AUTH_REQUIRED");

  // The bundle and the launch are checked before the keychain is opened, so a refusal there does
  // not touch the credential.
  auto resources = fixed_resources(options.bundle);
  if (!resources) return fail(resources.error());
  auto launched = launch(request);
  if (!launched) return fail(launched.error());

  Run run{request, options, *resources, *launched, auth_text, interactive};
  if (!has_ref) return run_with(run, std::nullopt, std::nullopt);
  // There are two layers of result: the outer one fails when the keychain does, the inner one is
  // the answer of the run.
  auto done = options.keychain.with_optional_secret(
      request["credentialRef"].get<std::string>(),
      [&](std::optional<std::string_view> secret) -> Answer {
        if (!secret) {
          // An interactive OAuth probe is the sign-in itself, so it is the one case that may start
          // with nothing stored.
          if (auth_text == "oauth" && interactive) return run_with(run, std::nullopt, std::nullopt);
          return fail("USER_MCP_AUTH_REQUIRED");
        }
        // A server without auth is handed no secret at all.
        return run_with(run, secret, auth_text == "none" ? std::nullopt : secret);
      });
  if (!done) return fail(std::string(credentials::error_code(done.error())));
  return std::move(*done);
}

}  // namespace

Json redact(const Json& value, std::string_view secret) {
  if (secret.empty()) return value;
  return scrub(value, {std::string(secret)});
}

// Collects the known token fields of the states and scrubs them from the value. Fields that are
// absent, empty or not strings are skipped.
Json redact_oauth_result(const Json& value, const std::vector<Json>& states) {
  std::vector<std::string> found;
  for (const Json& state : states) {
    for (const char* pointer : {"/tokens/access_token", "/tokens/refresh_token", "/tokens/id_token",
                                "/client/client_secret"}) {
      Json::json_pointer at(pointer);
      if (!state.is_object() || !state.contains(at)) continue;
      const Json& token = state.at(at);
      if (token.is_string() && !token.get_ref<const std::string&>().empty()) {
        found.push_back(token.get<std::string>());
      }
    }
  }
  // Longest first, because one token may contain another: with "abc" ahead of "xxabcxx", the outer
  // "xx" parts would remain in the text.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  Json out = scrub(value, found);
  for (auto& s : found) wipe(s);
  return out;
}

bool serve(int input_fd, int output_fd, const Options& options) {
  bool over = false;
  auto bytes = read_input(input_fd, kIoLimit, over);
  Answer answer = !bytes ? Answer(fail(over ? "USER_MCP_REQUEST_LIMIT" : "USER_MCP_PROTOCOL_ERROR"))
                         : perform(*bytes, options);
  if (bytes) wipe(*bytes);
  Json line = answer ? *answer
                     : Json{{"error", answer.error().code},
                            {"ok", false},
                            {"outcomeUnknown", answer.error().outcome_unknown}};
  auto text = core::canonical_json(line);
  // If the answer has no canonical form, a fixed error takes its place, so the reader still gets a
  // line.
  if (!text) {
    text = core::canonical_json(
        Json{{"error", "USER_MCP_RESPONSE_INVALID"}, {"ok", false}, {"outcomeUnknown", false}});
  }
  *text += "\n";
  return static_cast<bool>(core::write_all(output_fd, *text));
}

// Uses the system keychain and leaves the other options at their defaults.
bool serve(int input_fd, int output_fd) {
  return serve(
      input_fd, output_fd,
      Options{credentials::Keychain::system(std::string(credentials::kRunvaleCredentialService))});
}

}  // namespace ostrel::native_host::user_mcp
