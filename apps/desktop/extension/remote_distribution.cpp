/*
 * Runs the bundled package manager as a child process and turns its output into checked values. A
 * request verifies the runtime files against their manifest, prepares the private state folder,
 * builds the command line and collects the run under a time bound; installs stream their progress
 * and are bounded by silence instead of total time. Listings pass through read_resolved, which
 * accepts them whole or not at all. A running install and its cancel share one guarded slot with
 * the path of a cancel file. Errors are short code strings, either fixed here or taken from the
 * manager's error stream.
 */
#include "apps/desktop/extension/remote_distribution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/core/digest.hpp"
#include "platform/core/error_output.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::extension {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBundleInvalid = "remote_bundle_invalid";
constexpr std::string_view kManagerUnavailable = "remote_manager_unavailable";
constexpr std::string_view kManagerTimeout = "remote_manager_timeout";
constexpr std::string_view kOutputInvalid = "remote_output_invalid";
constexpr std::string_view kInstallInvalid = "remote_install_invalid";
constexpr std::string_view kStateUnavailable = "remote_state_unavailable";
constexpr std::string_view kSelectionInvalid = "remote_selection_invalid";
constexpr std::size_t kReadBuffer = 8192;
// The order counts: read_resolved compares the listed source roots with these one by one, at the
// same index.
constexpr std::array<std::string_view, 3> kCraftSources = {
    "sources/craft", "sources/craft-xiaohongshu", "sources/craft-wechat"};
// The craft runtime must list these names and no others.
constexpr std::array<std::string_view, 6> kCraftRuntime = {
    "craft-content-runtime.mjs", "craft-skia.node", "craft-font.otf",
    "craft-font-LICENSE",        "craft-serif.otf", "craft-serif-LICENSE"};
constexpr std::array<const char*, 2> kKeptVariables = {"OSTREL_TEST_CONNECT_TO",
                                                       "OSTREL_TEST_CA_FILE"};

template <class T = void>
RemoteResult<T> fail(std::string_view code) {
  return core::fail(std::string(code));
}

// Never destroyed: an install on a pool thread may still be clearing its
// cancel file while the program's statics are torn down at exit.
core::Guarded<std::optional<fs::path>>& active_cancel() {
  static auto* slot = new core::Guarded<std::optional<fs::path>>();
  return *slot;
}

// True when `path` equals `base` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& base) {
  // Comparing whole components keeps "/a/bc" out of "/a/b", which a plain string prefix test would
  // let in. Neither path is resolved here, so callers pass canonical paths.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Resolves links and dot segments. A path that does not exist gives none, so a result also means
// that the path was there.
std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// --- the runtime folder ----------------------------------------------------

struct RuntimeFiles {
  bool remote = false;  // the manifest says the optional extensions are not bundled
  fs::path node;
  fs::path script;
  fs::path trust;
};

RemoteResult<core::Json> read_runtime_manifest(const fs::path& runtime) {
  std::ifstream in(runtime / "manifest.json", std::ios::binary);
  if (!in) return fail<core::Json>(kBundleInvalid);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return fail<core::Json>(kBundleInvalid);
  return std::move(*parsed);
}

// Returns the path only when it is a regular file whose SHA-256 equals the manifest's entry for
// that name.
RemoteResult<fs::path> runtime_file(const fs::path& runtime, const core::Json& manifest,
                                    std::string_view name) {
  fs::path file = runtime / name;
  // lstat looks at the entry itself, so a link is refused even when it points to a regular file.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail<fs::path>(kBundleInvalid);
  // O_NOFOLLOW makes the open fail if the name has become a link since the lstat.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail<fs::path>(kBundleInvalid);
  core::PipeEnd owned(fd);  // closes the descriptor on every path
  core::Sha256 sha;
  // The file is hashed in pieces of 65536 bytes, so its size does not matter for memory.
  std::array<std::uint8_t, 1 << 16> buffer{};
  for (;;) {
    auto got = owned.read_some(buffer);
    if (!got) return fail<fs::path>(kBundleInvalid);
    if (*got == 0) break;
    sha.update(std::span<const std::uint8_t>(buffer.data(), *got));
  }
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_object())
    return fail<fs::path>("remote_bundle_integrity");
  const auto entry = files->find(std::string(name));
  if (entry == files->end() || !entry->is_string() || entry->get<std::string>() != sha.finish_hex())
    return fail<fs::path>("remote_bundle_integrity");
  return file;
}

// With `verify_files` false only the manifest is read and the three paths stay empty; callers use
// that form to learn cheaply whether remote packages apply before any file is hashed.
RemoteResult<RuntimeFiles> verify_runtime(const fs::path& resource_dir, bool verify_files) {
  if (resource_dir.empty()) return fail<RuntimeFiles>(kBundleInvalid);
  auto runtime = canonical_form(resource_dir / "runtime");
  if (!runtime) return fail<RuntimeFiles>(kBundleInvalid);
  auto manifest = read_runtime_manifest(*runtime);
  if (!manifest) return core::fail(manifest.error());
  RuntimeFiles files;
  auto bundled = manifest->find("optionalExtensionsBundled");
  // Only an explicit false turns remote packages on; a missing member or another value means that
  // they are off.
  files.remote = bundled != manifest->end() && *bundled == core::Json(false);
  if (!files.remote || !verify_files) return files;
  auto node = runtime_file(*runtime, *manifest, "node");
  if (!node) return core::fail(node.error());
  // The service script is checked with the rest although the manager's command line does not need
  // its path.
  if (auto service = runtime_file(*runtime, *manifest, "vesko-service.mjs"); !service)
    return core::fail(service.error());
  auto script = runtime_file(*runtime, *manifest, "remote-package-manager.mjs");
  if (!script) return core::fail(script.error());
  auto trust = runtime_file(*runtime, *manifest, "official-distribution.json");
  if (!trust) return core::fail(trust.error());
  files.node = *node;
  files.script = *script;
  files.trust = *trust;
  return files;
}

// --- runs ------------------------------------------------------------------

struct RunOutput {
  core::ExitStatus status;
  std::string out;
  std::string err;  // the error stream, or the diagnostic text of a streamed run
  bool out_over = false;
  bool err_over = false;
};

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

// Reads a stream to its end, keeping at most limit + 1 bytes; the rest is
// read and dropped so the child never blocks on a full pipe.
void drain(core::PipeEnd& pipe, std::size_t limit, std::string& into, bool& over,
           std::atomic<std::int64_t>* activity) {
  // A null `activity` means that nobody watches for silence on this stream.
  std::array<std::uint8_t, kReadBuffer> buffer{};
  for (;;) {
    auto got = pipe.read_some(buffer);
    if (!got || *got == 0) break;
    if (activity) activity->store(now_ticks());
    // The one byte past the limit is what reveals an overrun. With a limit of 10 and 8 bytes kept,
    // a read of 5 has room for 3; the text grows to 11 and `over` is set. Later reads find room 0
    // and add nothing, and a text of exactly 10 bytes is not over.
    const std::size_t room = limit + 1 > into.size() ? limit + 1 - into.size() : 0;
    into.append(reinterpret_cast<const char*>(buffer.data()), std::min(room, *got));
    if (into.size() > limit) over = true;
  }
  pipe.close();
}

// Builds the part common to all verbs; manager_request adds the options of a verb behind it.
core::Command manager_command(const RuntimeFiles& files, const fs::path& root,
                              std::string_view verb, const RemoteContext& context) {
  core::Command command;
  command.program = files.node.string();
  command.args = {files.script.string(), std::string(verb), "--state-root",
                  root.string(),         "--trust-config",  files.trust.string()};
  // The child gets a list made from scratch, not the desktop's environment. Home and temporary
  // folder both point into the state folder, so files the manager places there stay inside it.
  std::vector<core::EnvironmentVariable> environment = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", root.string()}, {"TMPDIR", root.string()}};
  for (const auto& kept : context.kept_environment) environment.push_back(kept);
  command.environment = std::move(environment);
  command.stdin_mode = core::Stdio::null;
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  // The group of its own lets kill_group reach the processes the manager starts without touching
  // the desktop.
  command.new_process_group = true;
  return command;
}

// Ends a run that went past its bound: the manager's whole group goes.
void stop(core::Child& child) {
  (void)child.kill_group();
  (void)child.wait();
}

// One run with both streams collected, bounded by `limit`.
RemoteResult<RunOutput> run_collected(const core::Command& command, std::chrono::milliseconds limit,
                                      std::string_view timeout_code) {
  auto child = core::Child::spawn(command);
  if (!child) return fail<RunOutput>(kManagerUnavailable);
  RunOutput output;
  // Each stream has its own reader. If one thread read them in turn, the child could fill the
  // other pipe and wait for ever.
  std::thread out_reader([&] {
    drain(child->stdout_pipe(), kManagerOutputLimit, output.out, output.out_over, nullptr);
  });
  std::thread err_reader([&] {
    drain(child->stderr_pipe(), kManagerErrorLimit, output.err, output.err_over, nullptr);
  });
  auto status = child->wait_for(limit);
  // The result has two layers: an outer error means that the wait itself failed, an empty inner
  // value that the time ran out.
  const bool timed_out = status && !*status;
  if (!status || timed_out) stop(*child);
  // Whatever the leader left running is not ours to keep.
  (void)child->kill_group();
  // The joins must follow the group kill. A surviving descendant could hold a pipe's write end
  // open, and the reader would then never reach the end of its stream. After the joins `output`
  // belongs to this thread alone.
  out_reader.join();
  err_reader.join();
  if (!status) return fail<RunOutput>(kManagerUnavailable);
  // The caller names the code for a timeout, so a start-up resolve and an ordinary request can
  // report it differently.
  if (timed_out) return fail<RunOutput>(timeout_code);
  output.status = **status;
  return output;
}

// The progress reader of a streamed install: events for progress and phase
// lines, the other lines kept as diagnostics (under kDiagnosticLimit).
class ProgressReader {
 public:
  // The context and the activity clock are held by reference and must outlive the reader; the
  // package id is copied.
  ProgressReader(const RemoteContext& context, std::string package_id,
                 std::atomic<std::int64_t>& activity)
      : context_(context), package_id_(std::move(package_id)), activity_(activity) {}

  void read(core::PipeEnd& pipe) {
    std::array<std::uint8_t, kReadBuffer> buffer{};
    // Carries an unfinished line from one read to the next. Reads of "ab\ncd" and "ef\n" give the
    // lines "ab" and "cdef".
    std::string pending;
    for (;;) {
      auto got = pipe.read_some(buffer);
      if (!got || *got == 0) break;
      // Bytes count as activity even after parsing has stopped, so the idle check does not end a
      // manager that is still writing.
      activity_.store(now_ticks());
      if (stopped_) continue;  // drained, no longer read
      pending.append(reinterpret_cast<const char*>(buffer.data()), *got);
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos && !stopped_;
           end = pending.find('\n', start)) {
        line(std::string_view(pending).substr(start, end - start));
        start = end + 1;
      }
      pending.erase(0, start);
      // A line longer than anything worth keeping is dropped as it comes.
      if (pending.size() > kManagerErrorLimit) pending.clear();
    }
    // The last line may lack its newline; an error code written just before exit would otherwise
    // be lost.
    if (!stopped_ && !pending.empty()) line(pending);
    pipe.close();
  }

  // May be called once the reading thread has been joined, and empties the store.
  std::string take_diagnostics() { return std::move(diagnostics_); }

 private:
  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Text that is not valid UTF-8 ends the parsing for good, while the stream is still drained.
    // Events already sent and diagnostics already kept remain.
    if (!core::is_valid_utf8(text)) {
      stopped_ = true;
      return;
    }
    auto judged = classify_progress_line(text);
    core::OrderedJson payload;
    switch (judged.kind) {
      case ProgressLine::Kind::progress:
        payload = {{"packageId", package_id_},
                   {"phase", "downloading"},
                   {"received", judged.received},
                   {"total", judged.total}};
        break;
      case ProgressLine::Kind::phase:
        payload = {{"packageId", package_id_}, {"phase", judged.phase}};
        break;
      case ProgressLine::Kind::ignored: return;
      case ProgressLine::Kind::diagnostic:
        // The strict comparison leaves room for the newline, so the store never passes the limit.
        // With 90 bytes kept and a limit of 100, a line of 9 fits and makes exactly 100, while one
        // of 10 is left out; a later, shorter line may still be added.
        if (diagnostics_.size() + text.size() < kDiagnosticLimit) {
          diagnostics_.append(text);
          diagnostics_.push_back('\n');
        }
        return;
    }
    // The callback runs on the error stream's reader thread, not on the thread that asked for the
    // install.
    if (context_.progress) context_.progress(payload);
  }

  const RemoteContext& context_;
  std::string package_id_;
  std::atomic<std::int64_t>& activity_;
  std::string diagnostics_;
  bool stopped_ = false;
};

RemoteResult<RunOutput> run_streamed_install(const RemoteContext& context,
                                             const core::Command& command,
                                             const std::string& package_id) {
  auto child = core::Child::spawn(command);
  if (!child) return fail<RunOutput>(kManagerUnavailable);
  RunOutput output;
  // Written by both readers and read by the wait loop, hence atomic. It starts at the present
  // moment so that a slow start gets the full idle time.
  std::atomic<std::int64_t> activity{now_ticks()};
  ProgressReader progress(context, package_id, activity);
  std::thread out_reader([&] {
    drain(child->stdout_pipe(), kManagerOutputLimit, output.out, output.out_over, &activity);
  });
  std::thread err_reader([&] { progress.read(child->stderr_pipe()); });
  std::optional<core::ExitStatus> status;
  bool idle = false;
  bool lost = false;
  // The wait is cut into short steps so that silence is noticed soon after the bound: an idle time
  // of 30 s is polled every 100 ms, one of 50 ms every 50 ms.
  const auto tick = std::min(context.timeouts.idle, std::chrono::milliseconds(100));
  while (!status) {
    auto waited = child->wait_for(tick);
    if (!waited) {
      lost = true;
      break;
    }
    status = *waited;
    // Only silence ends the run; a download that keeps writing may take as long as it needs. The
    // exit status is looked at first, so a run that has just ended is not taken for an idle one.
    if (!status && Clock::now() - Clock::time_point(Clock::duration(activity.load())) >
                       context.timeouts.idle) {
      idle = true;
      break;
    }
  }
  // Killing before the joins is needed here for the same reason as in run_collected.
  if (lost || idle) stop(*child);
  (void)child->kill_group();
  out_reader.join();
  err_reader.join();
  if (lost) return fail<RunOutput>(kManagerUnavailable);
  if (idle) return fail<RunOutput>(kManagerTimeout);
  output.status = *status;
  // Reading the diagnostics is correct only after the join, since the reader thread fills them.
  // They take the place of the raw error stream, so judge can look for the failure code in them.
  output.err = progress.take_diagnostics();
  return output;
}

RemoteResult<core::Json> judge(const RunOutput& run) {
  // Cut-off output counts as failure even with a good exit status, because its JSON would be
  // incomplete.
  if (run.status.success() && !run.out_over && !run.err_over) {
    auto parsed = core::parse_json(run.out);
    if (!parsed) return fail<core::Json>(kOutputInvalid);
    return std::move(*parsed);
  }
  // On failure the output stream is ignored and the code comes from the error text alone.
  return core::fail(failed_run_code(run.err));
}

// True when the application's current set lacks the package. An unavailable set answers false, so
// the manager is told "yes" only on positive knowledge.
bool repair_after_drain(const RemoteContext& context, const std::string& package_id) {
  if (!context.installed) return false;
  auto held = context.installed->value.lock();
  if (!held) return false;
  return !(*held)->package_ids.contains(package_id);
}

bool hex64(const core::Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Capital letters are refused, so a digest has just one accepted spelling.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The member `key` of `entry` as a string, else none.
const std::string* text_member(const core::Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Reads three positive numbers of milliseconds in the order resolve, run, idle, as in
// "5000,60000,30000". A single bad part gives the defaults for all three, never a mixture.
RemoteTimeouts remote_timeouts_from_environment() {
  RemoteTimeouts timeouts;
  const char* value = std::getenv(kRemoteTimeoutsVariable);
  if (!value) return timeouts;
  std::array<long, 3> parts{};
  std::string_view text(value);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    // from_chars accepts no leading space or plus sign, and the end test also refuses trailing
    // characters such as in "500ms".
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || end != piece.data() + piece.size() || parts[i] <= 0) return {};
    // A comma must follow every part but the last. "1,2" fails at the second part, which has none,
    // and "1,2,3,4" at the third, which still has one.
    if ((comma == std::string_view::npos) != (i + 1 == parts.size())) return {};
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  timeouts.resolve = std::chrono::milliseconds(parts[0]);
  timeouts.run = std::chrono::milliseconds(parts[1]);
  timeouts.idle = std::chrono::milliseconds(parts[2]);
  return timeouts;
}

// Unset variables are left out, while one set to an empty value is kept.
std::vector<core::EnvironmentVariable> remote_kept_environment() {
  std::vector<core::EnvironmentVariable> kept;
  for (const char* name : kKeptVariables)
    if (const char* value = std::getenv(name)) kept.push_back({name, value});
  return kept;
}

// Accepts segments joined by single dots or hyphens, each starting with a lowercase letter and
// going on with lowercase letters or digits. "ostrel.press" and "a1-b" pass; "a..b", "-a", "a-"
// and "a.1b" do not.
bool valid_package_id(std::string_view id) {
  if (id.empty() || id.size() > kPackageIdLimit) return false;
  // True while the next character must open a segment, which is how doubled and leading separators
  // are caught.
  bool segment_start = true;
  for (char c : id) {
    if (c == '-' || c == '.') {
      if (segment_start) return false;
      segment_start = true;
    } else if (segment_start) {
      if (c < 'a' || c > 'z') return false;
      segment_start = false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  // Still true at the end means that the id closed with a separator.
  return !segment_start;
}

// The value becomes an argument of the manager, so it must begin with a letter or digit and may
// hold neither a slash nor "..". "1.2.0-beta+3" passes; "-1" and "1..2" do not.
bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > kVersionLimit) return false;
  if (version.find("..") != std::string_view::npos) return false;
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!alnum(version.front())) return false;
  for (char c : version)
    if (!alnum(c) && c != '.' && c != '+' && c != '-') return false;
  return true;
}

// Creates the folder when needed and returns its canonical path, the form the containment checks
// below depend on.
RemoteResult<fs::path> state_root(const fs::path& app_data_dir) {
  if (app_data_dir.empty()) return fail<fs::path>(kStateUnavailable);
  std::error_code ec;
  fs::create_directories(app_data_dir, ec);
  if (ec) return fail<fs::path>(kStateUnavailable);
  const fs::path root = app_data_dir / kRemoteStateDir;
  // The folder is made with mode 0700 in one step, so it is at no time open to others. An existing
  // one is accepted here and judged by the test further down.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail<fs::path>(kStateUnavailable);
  auto resolved = canonical_form(root);
  if (!resolved) return fail<fs::path>(kStateUnavailable);
  // The tree holds code the hosts run: only its owner may reach it.
  struct stat info {};
  // The mask 077 covers the bits of group and others: 0700 gives 0 and passes, 0755 gives 055 and
  // is refused. Permissions are not repaired, the call just fails.
  if (::lstat(resolved->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return fail<fs::path>(kStateUnavailable);
  return std::move(*resolved);
}

// Resolves the path first and then tests it against both folders, so a link inside the package
// that leads elsewhere is refused.
RemoteResult<fs::path> child_path(const fs::path& state_root, const fs::path& directory,
                                  const fs::path& relative) {
  auto resolved = canonical_form(directory / relative);
  if (!resolved || !within(*resolved, state_root) || !within(*resolved, directory))
    return fail<fs::path>(kInstallInvalid);
  return std::move(*resolved);
}

// Checks a manager listing against the disk and collects it in one value. The first bad entry
// fails the whole list, so callers never get part of it. Wrong shapes mostly give the output code,
// while paths that lead elsewhere or do not exist give the install code.
RemoteResult<InstalledRemote> read_resolved(const core::Json& list, const fs::path& state_root) {
  if (!list.is_array() || list.size() > kResolvedPackageLimit)
    return fail<InstalledRemote>(kOutputInvalid);
  InstalledRemote installed;
  const fs::path packages = state_root / "packages";
  for (const auto& entry : list) {
    if (!entry.is_object()) return fail<InstalledRemote>(kOutputInvalid);
    const std::string* id = text_member(entry, "packageId");
    // A repeated id is refused, so no entry can override an earlier one.
    if (!id || !valid_package_id(*id) || installed.package_ids.contains(*id))
      return fail<InstalledRemote>(kOutputInvalid);
    installed.package_ids.insert(*id);

    const std::string* root_text = text_member(entry, "root");
    if (!root_text) return fail<InstalledRemote>(kOutputInvalid);
    auto root = canonical_form(*root_text);
    // The text must already be in canonical form: a path with a link, ".." or a trailing slash
    // resolves to something else and fails the comparison.
    if (!root || root->string() != *root_text || !within(*root, packages))
      return fail<InstalledRemote>(kInstallInvalid);

    auto roots = entry.find("sourceRoots");
    if (roots == entry.end() || !roots->is_array() || roots->empty() ||
        roots->size() > kSourceRootLimit)
      return fail<InstalledRemote>(kOutputInvalid);
    // All types are checked before the first path, so a later string read from this array cannot
    // throw.
    for (const auto& element : *roots)
      if (!element.is_string()) return fail<InstalledRemote>(kOutputInvalid);
    for (const auto& element : *roots) {
      const auto& text = element.get_ref<const std::string&>();
      auto source = canonical_form(text);
      std::error_code ec;
      // The entry's own count was checked above; this limit applies to the sum over all packages,
      // as `source_roots` grows from entry to entry.
      if (!source || source->string() != text || !within(*source, *root / "sources") ||
          !fs::is_directory(*source, ec) || installed.source_roots.size() >= kSourceRootLimit)
        return fail<InstalledRemote>(kInstallInvalid);
      // Compares with the sources of all packages so far. The list is short, so a plain scan will
      // do.
      for (const auto& seen : installed.source_roots)
        if (seen == *source) return fail<InstalledRemote>(kInstallInvalid);
      installed.source_roots.push_back(*source);
    }

    auto runtime = entry.find("runtime");
    if (*id == "ostrel.press") {
      auto press = child_path(state_root, *root, "sources/press");
      if (!press) return core::fail(press.error());
      auto digest = entry.find("pressResourcesDigest");
      // The press package has exactly one source, its fixed folder, and must bring a digest of its
      // resources.
      if (roots->size() != 1 || (*roots)[0].get<std::string>() != press->string() ||
          digest == entry.end() || !hex64(*digest))
        return fail<InstalledRemote>(kOutputInvalid);
      installed.press_source_root = *press;
      installed.press_resources_digest = digest->get<std::string>();
    } else if (*id == "ostrel.craft") {
      if (roots->size() != kCraftSources.size()) return fail<InstalledRemote>(kOutputInvalid);
      std::vector<fs::path> craft;
      for (std::size_t i = 0; i < kCraftSources.size(); ++i) {
        auto source = child_path(state_root, *root, kCraftSources[i]);
        // Same index, same folder: the three craft sources in another order are refused too.
        if (!source || (*roots)[i].get<std::string>() != source->string())
          return fail<InstalledRemote>(kOutputInvalid);
        craft.push_back(*source);
      }
      // Equal size here and every expected name found below together prove that the object has no
      // extra member.
      if (runtime == entry.end() || !runtime->is_object() ||
          runtime->size() != kCraftRuntime.size())
        return fail<InstalledRemote>(kOutputInvalid);
      for (auto name : kCraftRuntime) {
        auto file = child_path(state_root, *root, fs::path("runtime") / name);
        auto member = runtime->find(std::string(name));
        // The manager's path must be the very file found on disk under the package's runtime
        // folder.
        if (!file || member == runtime->end() || !member->is_string() ||
            member->get<std::string>() != file->string())
          return fail<InstalledRemote>(kOutputInvalid);
      }
      auto runtime_root = child_path(state_root, *root, "runtime");
      if (!runtime_root) return core::fail(runtime_root.error());
      // The craft fields are set only after all its checks have passed.
      installed.craft_source_roots = std::move(craft);
      installed.craft_runtime_root = *runtime_root;
    } else if (runtime == entry.end() || !runtime->is_object() || !runtime->empty()) {
      // Packages other than the two above must state an empty runtime object; leaving the member
      // out is an error as well.
      return fail<InstalledRemote>(kOutputInvalid);
    }
  }
  return installed;
}

RemoteResult<core::Json> manager_request(const RemoteContext& context, std::string_view verb,
                                         const ManagerArgs& args) {
  // The cheap manifest check comes first, so an application without remote packages gets its own
  // code and hashes no files. The full check then runs anew for each request, right before the
  // files are used.
  auto files = verify_runtime(context.resource_dir, false);
  if (!files) return core::fail(files.error());
  if (!files->remote) return fail<core::Json>("remote_distribution_unavailable");
  files = verify_runtime(context.resource_dir, true);
  if (!files) return core::fail(files.error());
  auto root = state_root(context.app_data_dir);
  if (!root) return core::fail(root.error());
  auto command = manager_command(*files, *root, verb, context);

  const bool install = verb == "install";
  // These verbs need a package id and nothing else. Others, such as "offers" and "resolve", run
  // without arguments.
  const bool by_package = verb == "promote" || verb == "rollback" || verb == "check-promote" ||
                          verb == "check-rollback";
  // The optional values are tested before the code below reads them.
  if (install && (!args.package_id || !args.version || !args.mirror))
    return fail<core::Json>(kSelectionInvalid);
  if (by_package && !args.package_id) return fail<core::Json>(kSelectionInvalid);
  // The manager gets only values that cannot pass for an option or a path step.
  if ((install || by_package) && !valid_package_id(*args.package_id))
    return fail<core::Json>(kSelectionInvalid);
  if (install && !valid_version(*args.version)) return fail<core::Json>(kSelectionInvalid);
  if (by_package) command.args.insert(command.args.end(), {"--package-id", *args.package_id});
  // Every verb but install is short enough for one total time limit and has neither progress nor
  // cancel.
  if (!install) {
    auto run = run_collected(command, context.timeouts.run, kManagerTimeout);
    if (!run) return core::fail(run.error());
    return judge(*run);
  }

  auto uuid = core::new_uuid_v4();
  if (!uuid) return fail<core::Json>("random_unavailable");
  // The random part gives each install its own file, so a mark left by an earlier one cannot
  // cancel it.
  const fs::path cancel_file = *root / ("." + *uuid + ".cancel");
  command.args.insert(
      command.args.end(),
      {"--package-id", *args.package_id, "--version", *args.version, "--mirror", *args.mirror,
       "--repair-after-drain", repair_after_drain(context, *args.package_id) ? "yes" : "no",
       "--cancel-file", cancel_file.string()});
  {
    // The slot is set before the manager starts, so a cancel is possible from its first moment.
    // The block releases the lock before the run; held longer, it would shut out the cancel.
    auto slot = active_cancel().lock();
    if (!slot) return fail<core::Json>(kManagerUnavailable);
    **slot = cancel_file;
  }
  auto run = run_streamed_install(context, command, *args.package_id);
  // The slot is cleared before the file is removed. In the reverse order a cancel arriving between
  // the two would create the file again and leave it behind. This happens on failed runs too.
  if (auto slot = active_cancel().lock()) **slot = std::nullopt;
  std::error_code ec;
  // The error is ignored, as without a cancel there is normally no file.
  fs::remove(cancel_file, ec);
  if (!run) return core::fail(run.error());
  return judge(*run);
}

// Never fails: any error is written to the error stream and gives an empty set, so the application
// starts without remote packages.
InstalledRemote resolve_at_startup(const RemoteContext& context) {
  auto resolved = [&]() -> RemoteResult<InstalledRemote> {
    auto files = verify_runtime(context.resource_dir, false);
    if (!files) return core::fail(files.error());
    // An application with its extensions bundled has nothing to resolve; the empty set is a
    // success here and prints no message.
    if (!files->remote) return InstalledRemote{};
    files = verify_runtime(context.resource_dir, true);
    if (!files) return core::fail(files.error());
    auto root = state_root(context.app_data_dir);
    if (!root) return core::fail(root.error());
    // Uses the start-up time limit, and a failed start, a timeout and a bad exit all share one
    // code.
    auto run = run_collected(manager_command(*files, *root, "resolve", context),
                             context.timeouts.resolve, "remote_resolver_unavailable");
    if (!run) return fail<InstalledRemote>("remote_resolver_unavailable");
    // Overlong error text is tolerated here, since only the output stream is used.
    if (!run->status.success() || run->out_over)
      return fail<InstalledRemote>("remote_resolver_unavailable");
    auto list = core::parse_json(run->out);
    if (!list) return fail<InstalledRemote>(kOutputInvalid);
    return read_resolved(*list, *root);
  }();
  if (resolved) return std::move(*resolved);
  core::write_error_line({"Vesko remote packages unavailable: ", resolved.error()});
  return {};
}

ProgressLine classify_progress_line(std::string_view line) {
  constexpr std::string_view kProgress = "REMOTE_PROGRESS ";
  constexpr std::string_view kPhase = "REMOTE_PHASE ";
  ProgressLine judged;
  if (line.starts_with(kProgress)) {
    // Set before parsing, so a malformed progress line is dropped and does not end up among the
    // diagnostics.
    judged.kind = ProgressLine::Kind::ignored;
    auto rest = line.substr(kProgress.size());
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return judged;
    auto number = [](std::string_view text, std::uint64_t& into) {
      // A single plus sign is removed because from_chars does not take one; "++5" still fails the
      // digit test.
      if (text.starts_with('+')) text.remove_prefix(1);
      if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
      // Digits alone are not enough: a number too large for 64 bits is reported through `ec`.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
      return ec == std::errc() && end == text.data() + text.size();
    };
    // "REMOTE_PROGRESS 512 2048" gives received 512 and total 2048. A third number leaves a space
    // in the second part and fails the digit test.
    if (!number(rest.substr(0, space), judged.received) ||
        !number(rest.substr(space + 1), judged.total))
      return judged;
    // A reported total is never 0, so a share can be worked out from it without dividing by zero.
    if (judged.total == 0 || judged.received > judged.total) return judged;
    judged.kind = ProgressLine::Kind::progress;
    return judged;
  }
  if (line.starts_with(kPhase)) {
    judged.kind = ProgressLine::Kind::ignored;
    auto rest = line.substr(kPhase.size());
    // Only these four names reach the UI; other phases are silently ignored.
    if (rest == "catalog" || rest == "downloading" || rest == "verifying" || rest == "committing") {
      judged.kind = ProgressLine::Kind::phase;
      judged.phase = std::string(rest);
    }
    return judged;
  }
  return judged;
}

// Searches from the end, so the last error line wins. "REMOTE_ERROR NO_SPACE" gives "NO_SPACE";
// without a usable line the general manager code is returned.
std::string failed_run_code(std::string_view error_stream) {
  constexpr std::string_view kPrefix = "REMOTE_ERROR ";
  // This copy must stay alive through the loop, because the views point into it.
  const std::string text = core::utf8_lossy(error_stream);
  std::string_view rest(text);
  while (!rest.empty()) {
    // Takes one line off the end per round. For "A\nB\n" the rounds see an empty line, then "B",
    // then "A", after which `rest` is empty and the loop ends.
    auto cut = rest.rfind('\n', rest.size() - 1);
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    auto code = line.substr(kPrefix.size());
    // A malformed code in the last error line ends the search; an earlier line is not used in its
    // place.
    if (code.empty() || code.size() > kErrorCodeLimit ||
        code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string_view::npos)
      break;
    return std::string(code);
  }
  return std::string(kManagerUnavailable);
}

// Signals by creating the file whose path the manager was given, and does not wait for the install
// to end. The slot stays locked meanwhile, so the install cannot clear it and remove the file
// halfway through.
core::Status<RemoteError> cancel_remote_install() {
  auto slot = active_cancel().lock();
  if (!slot) return fail(kManagerUnavailable);
  // With no install running there is nothing to cancel, and that counts as success.
  if (!**slot) return {};
  // O_EXCL creates the file or fails, so an existing file is neither opened nor changed.
  int fd = ::open((**slot)->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // An existing file means that a cancel was already requested, so repeating it is harmless.
    if (errno == EEXIST) return {};
    return fail("remote_cancel_unavailable");
  }
  ::close(fd);
  return {};
}

// Returns a copy, which may be out of date once the lock is released; none also covers a lock that
// could not be taken.
std::optional<fs::path> active_cancel_file() {
  auto slot = active_cancel().lock();
  if (!slot) return std::nullopt;
  return **slot;
}

}  // namespace ostrel::desktop::extension
