#include "platform/credentials/native_credential_store.hpp"

#include <csignal>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"
#include "platform/credentials/pipe_io.hpp"

namespace ostrel::credentials {
namespace {

// Session-bus variables that a cleared environment must keep so the child
// reaches the same Secret Service as this process.
constexpr const char* kSecretServiceVariables[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

// A request object of string members, written by the core JSON writer into
// a string reserved for the longest escaped form, so that it never grows and
// leaves no copy behind; the text moves into a self-wiping buffer and the
// string is zeroed. Nothing when a value is not UTF-8 (it cannot be JSON).
std::optional<Secret> request_text(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::size_t longest = 2;
  for (const auto& [name, value] : members) longest += 6 * (name.size() + value.size()) + 6;
  std::string text;
  text.reserve(longest);
  bool ok = true;
  text.push_back('{');
  for (const auto& [name, value] : members) {
    if (text.size() > 1) text.push_back(',');
    ok = ok && core::append_json_string(text, name);
    text.push_back(':');
    ok = ok && core::append_json_string(text, value);
  }
  text.push_back('}');
  std::optional<Secret> out;
  if (ok) out.emplace(text);
  wipe(text.data(), text.size());
  return out;
}

core::Status<CredentialError> exchange(UniqueFd input, UniqueFd output, Secret request) {
  const auto written = write_all(input.get(), request.view());
  request.clear();
  input.reset();
  if (!written) return core::fail(CredentialError::credential_unavailable);
  Secret reply = Secret::with_capacity(kMaxPipeReplyBytes + 1);
  const auto read = read_to_end(output.get(), reply);
  output.reset();
  if (!read) return core::fail(CredentialError::credential_unavailable);
  return NativeCredentialStore::decode_reply(reply.view());
}

}  // namespace

NativeCredentialStore::NativeCredentialStore(std::string native_host_program,
                                             std::chrono::milliseconds timeout)
    : program_(std::move(native_host_program)), timeout_(timeout) {}

std::vector<core::EnvironmentVariable> NativeCredentialStore::child_environment() {
  std::vector<core::EnvironmentVariable> environment{{"PATH", std::string(kCredentialChildPath)}};
  for (const char* name : kSecretServiceVariables) {
    if (const char* value = std::getenv(name); value != nullptr)
      environment.push_back({name, value});
  }
  return environment;
}

core::Status<CredentialError> NativeCredentialStore::store(std::string_view handle,
                                                           std::string_view secret) const {
  auto request = request_text({{"operation", "store"}, {"handle", handle}, {"secret", secret}});
  if (!request) return core::fail(CredentialError::protocol_error);
  return call(std::move(*request));
}

core::Status<CredentialError> NativeCredentialStore::remove(std::string_view handle) const {
  auto request = request_text({{"operation", "remove"}, {"handle", handle}});
  if (!request) return core::fail(CredentialError::protocol_error);
  return call(std::move(*request));
}

core::Status<CredentialError> NativeCredentialStore::call(Secret request) const {
  core::Command command;
  command.program = program_;
  command.args = {std::string(kCredentialStdioSwitch)};
  command.environment = child_environment();
  command.stdin_mode = core::Stdio::pipe;
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::null;
  command.new_process_group = true;
  auto child = core::Child::spawn(command);
  if (!child) return core::fail(CredentialError::credential_unavailable);
  // Kills the child's whole group and reaps it. Both may fail only for a
  // child that has already gone, which is the state wanted.
  const auto finish = [&child] {
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
  };

  // One-slot channel: the worker owns the request and both pipe ends.
  std::promise<core::Status<CredentialError>> slot;
  auto result = slot.get_future();
  std::thread worker;
  try {
    worker = std::thread([slot = std::move(slot), input = UniqueFd(child->stdin_pipe().release()),
                          output = UniqueFd(child->stdout_pipe().release()),
                          request = std::move(request)]() mutable {
      slot.set_value(exchange(std::move(input), std::move(output), std::move(request)));
    });
  } catch (const std::system_error&) {
    // No thread to talk to the child: it must not outlive the call either.
    finish();
    return core::fail(CredentialError::credential_unavailable);
  }
  const bool answered = result.wait_for(timeout_) == std::future_status::ready;
  // Whatever happened, the child does not outlive the call; killing it also
  // unblocks a worker stuck on a pipe.
  finish();
  worker.join();
  if (!answered) return core::fail(CredentialError::credential_unavailable);
  return result.get();
}

core::Status<CredentialError> NativeCredentialStore::decode_reply(std::string_view reply) {
  if (reply.size() > kMaxPipeReplyBytes) return core::fail(CredentialError::protocol_error);
  auto parsed = core::parse_json(reply);
  if (!parsed) return core::fail(CredentialError::protocol_error);
  const core::Json& value = *parsed;
  if (value == core::Json{{"ok", true}}) return {};
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && error->is_string()) {
      const auto& code = error->get_ref<const std::string&>();
      if (code == "protocol_error") return core::fail(CredentialError::protocol_error);
      if (code == "resource_limit") return core::fail(CredentialError::resource_limit);
      if (code == "command_conflict") return core::fail(CredentialError::command_conflict);
    }
  }
  return core::fail(CredentialError::credential_unavailable);
}

}  // namespace ostrel::credentials
