/*
 * Starts the host either in a one-shot stdio mode or as the long-running service. For the service,
 * the settings are checked and the database directory is prepared before a loop reads frames from
 * standard input until it ends. Each frame is parsed, read as an envelope, decoded, validated and
 * gated in that order, and the first step that fails writes an error and goes on to the next
 * frame. Model operations are answered inside the loop, while other requests go to the dispatcher
 * together with their canonical text.
 */
#include "apps/native-host/entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "apps/native-host/credential_mode.hpp"
#include "apps/native-host/dispatch.hpp"
#include "apps/native-host/model_wire.hpp"
#include "apps/native-host/one_shot_modes.hpp"
#include "apps/native-host/operation_table.hpp"
#include "apps/native-host/output_sink.hpp"
#include "apps/native-host/protocol.hpp"
#include "apps/native-host/storage_wire.hpp"
#include "platform/core/text.hpp"
#include "platform/storage/request_journal.hpp"
#include "platform/storage/text.hpp"

namespace ostrel::native_host {

namespace {

using core::Json;

constexpr std::string_view kDbRootSwitch = "--db-root";
constexpr std::string_view kGenerationSwitch = "--generation";
constexpr const char* kDbRootEnv = "OSTREL_NATIVE_DB_ROOT";
constexpr const char* kGenerationEnv = "OSTREL_HOST_GENERATION";
constexpr std::string_view kDatabaseFile = "runvale.sqlite3";

void fail_line(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

// A value that is not valid UTF-8 counts as unset. An empty value is returned as it is, so the
// caller has to judge it.
std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The command line wins over the environment. A switch without a value does not: {"host",
// "--db-root"} finds nothing in switch_value and falls back to the environment.
std::optional<std::string> setting(const std::vector<std::string>& argv, std::string_view name,
                                   const char* env) {
  if (argv.size() > 1) {
    if (auto value = switch_value(argv, name)) return value;
  }
  return env_setting(env);
}

// Overwrites the "secret" of a credential payload (or of the payload member
// of a whole request line).
void wipe_payload_secret(Json& value) {
  // Also ends the recursion: a payload that is a string, an array or null has no members to
  // search.
  if (!value.is_object()) return;
  auto payload = value.find("payload");
  if (payload != value.end()) wipe_payload_secret(*payload);
  auto secret = value.find("secret");
  if (secret != value.end() && secret->is_string()) {
    // The reference reaches the string stored inside the value; clearing a copy would leave the
    // secret in place. explicit_bzero is used because the compiler may drop an ordinary memset on
    // memory that is not read again.
    auto& text = secret->get_ref<std::string&>();
    explicit_bzero(text.data(), text.size());
  }
}

void write_error(OutputSink& sink, std::string_view request_id, const std::string& generation,
                 ErrorCode code) {
  sink.write(protocol::error(request_id, generation, code));
}

int serve(const std::string& generation, const std::string& db_root, dispatch::Services services) {
  // One sink is shared by this loop, the dispatcher and the model engine, so answers can appear in
  // another order than their requests.
  Sink sink = stdout_sink();
  auto database_path = (std::filesystem::path(db_root) / kDatabaseFile).string();
  auto dispatcher =
      std::make_unique<dispatch::Dispatcher>(database_path, generation, sink, std::move(services));
  SecretDigest secrets(
      system_digest_keys(),
      digest_key_handle((std::filesystem::path(db_root) / storage::kRequestJournalFile).string()));
  // Built after the dispatcher; when it cannot start, every model request
  // answers its code and everything else is served as usual.
  auto engine = start_model_engine(db_root, sink);
  protocol::FrameReader reader(STDIN_FILENO);
  while (true) {
    auto frame = reader.read_frame();
    if (std::holds_alternative<protocol::FrameReader::EndOfInput>(frame) ||
        std::holds_alternative<protocol::FrameReader::ReadFailure>(frame)) {
      break;
    }
    // Unlike the end of input or a failed read, a framing failure leaves the loop running. There
    // is no line to take an identifier from, so the error carries an empty one.
    if (auto* framing = std::get_if<protocol::FrameReader::FramingFailure>(&frame)) {
      write_error(*sink, "", generation, framing->code);
      continue;
    }
    std::string& line = std::get<std::string>(frame);
    auto parsed = core::parse_json(line);
    explicit_bzero(line.data(), line.size());  // the line may carry a secret
    if (!parsed) {
      write_error(*sink, "", generation, ErrorCode::protocol_error);
      continue;
    }
    // Taken from the raw object before the envelope is checked, so that an error about a malformed
    // envelope can still name its request. It stays empty when the member is missing or is not a
    // string.
    std::string request_id;
    if (parsed->is_object()) {
      auto found = parsed->find("requestId");
      if (found != parsed->end() && found->is_string()) request_id = found->get<std::string>();
    }
    auto request = protocol::read_envelope(*parsed);
    // On every path below, the copies this loop holds lose their secret.
    struct Wipe {
      // References, because the destructor has to clear the loop's own objects. The guard is
      // declared after both and is therefore destroyed before them, while they are still alive.
      Json& line;
      std::optional<protocol::Request>& request;
      ~Wipe() {
        wipe_payload_secret(line);
        if (request) wipe_payload_secret(request->payload);
      }
    } wipe{*parsed, request};
    if (!request) {
      write_error(*sink, request_id, generation, ErrorCode::protocol_error);
      continue;
    }
    // Has to come before canonical_request_text, which works on the decoded payload.
    if (auto decoded = storage_wire::decode_request(*request); !decoded) {
      write_error(*sink, request_id, generation, decoded.error());
      continue;
    }
    if (auto accepted = protocol::validate(*request, generation); !accepted) {
      write_error(*sink, request_id, generation, accepted.error());
      continue;
    }
    const operations::Operation& operation = operations::find(request->operation);
    // The session is read again for each frame, so what a handshake settles applies to the frames
    // that follow it.
    if (auto refused = operations::frame_refusal(operation, *request, dispatcher->session())) {
      write_error(*sink, request_id, generation, *refused);
      continue;
    }
    // The handler runs on the reading thread, so the next frame waits until it returns. These
    // requests skip submit and with it the dispatcher's replay by request id.
    if (auto* handler = std::get_if<operations::ModelHandler>(&operation.handler)) {
      if (!engine) {
        write_error(*sink, request_id, generation, engine.error());
        continue;
      }
      auto answer = (*handler)(**engine, *request, generation);
      if (answer) {
        sink->write(protocol::success(*request, std::move(*answer)));
      } else {
        write_error(*sink, request_id, generation, answer.error());
      }
      continue;
    }
    // Must be made before the move into submit, which leaves the request's contents unusable here.
    auto text = dispatch::canonical_request_text(*request, &secrets);
    if (!text) {
      write_error(*sink, request_id, generation, text.error());
      continue;
    }
    dispatcher->submit(std::move(*request), *text);
  }
  // What is still queued is abandoned unserved; what is running is marked
  // abandoned and waited for as the dispatcher goes.
  return 0;
}

// Each failed check returns kExitConfiguration before serve starts, and nothing on disk is touched
// until both settings have passed their checks.
int run_service(const std::vector<std::string>& argv, dispatch::Services services) {
  auto db_root = setting(argv, kDbRootSwitch, kDbRootEnv);
  if (!db_root) {
    fail_line("native configuration unavailable\n");
    return kExitConfiguration;
  }
  auto generation = setting(argv, kGenerationSwitch, kGenerationEnv);
  if (!generation) {
    fail_line("native configuration unavailable\n");
    return kExitConfiguration;
  }
  // A relative path such as "data/db" is refused, as its meaning would depend on the working
  // directory.
  if (db_root->empty() || db_root->front() != '/' || !protocol::uuid(*generation)) {
    fail_line("native configuration rejected\n");
    return kExitConfiguration;
  }
  struct stat st {};
  // lstat, because stat would describe the link's target and hide the link. A path that does not
  // exist yet passes and is created below.
  if (::lstat(db_root->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    fail_line("native configuration rejected\n");
    return kExitConfiguration;
  }
  std::error_code ec;
  // The return value is false for a directory that already exists, so success is judged by the
  // error code and by is_directory instead.
  std::filesystem::create_directories(*db_root, ec);
  if (ec || !std::filesystem::is_directory(*db_root, ec)) {
    fail_line("native storage unavailable\n");
    return kExitConfiguration;
  }
  // Applies to a directory that was already there as well, whatever mode it had before.
  if (::chmod(db_root->c_str(), 0700) != 0) return kExitConfiguration;
  return serve(*generation, *db_root, std::move(services));
}

}  // namespace

std::optional<std::string> switch_value(const std::vector<std::string>& argv,
                                        std::string_view name) {
  // Comparing i + 1 with the size keeps an empty argv from wrapping around, as size() - 1 would.
  // With {"host", "--db-root", "/a"} the match at index 1 returns "/a".
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return std::nullopt;
}

int main(int argc, char** argv, dispatch::Services services) {
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // A one-shot mode's input or output failure is dropped: the caller reads
  // only the answer line, and the exit status is 0 either way.
  if (args.size() == 2) {
    // A mode counts only as the sole argument: {"host", "--credential-stdio", "x"} has three
    // entries and goes to run_service.
    if (args[1] == "--credential-stdio") {
      (void)serve_credential_stdio(STDIN_FILENO, STDOUT_FILENO);
      return 0;
    }
    if (args[1] == "--user-mcp-stdio") {
      (void)serve_user_mcp_stdio(STDIN_FILENO, STDOUT_FILENO);
      return 0;
    }
    if (args[1] == "--connector-sdk-stdio") {
      (void)serve_connector_sdk_stdio(STDIN_FILENO, STDOUT_FILENO);
      return 0;
    }
  }
  return run_service(args, std::move(services));
}

}  // namespace ostrel::native_host
