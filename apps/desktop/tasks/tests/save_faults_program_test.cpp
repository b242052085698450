// The durable steps of the task saves on the real program: a derived copy
// ("tabra_save"), an in-place revision ("tabra_save" with persistRevision),
// a conversion export and a craft delivery. strace attaches to the running
// program and fails one file system call of the save with EIO: first a
// plain traced run lists the calls the save makes, then each of them is
// failed in turn. The save's answer, the recovery query's answer in the same
// program and, after a kill -9 and a restart, the query's answer again are
// checked against the disk: no temporary file stays, a target is whole or
// absent, and a receipt is committed exactly when its target holds the
// result. The program is also killed at the steps of the test stop switch
// (between the temporary file and its link, between the link and the
// directory sync, after an in-place replacement) and recovered.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "apps/desktop/tests/support/task_program_support.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/checked_open.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kStrace = "/usr/bin/strace";
// The calls by which the saves make their files durable or visible.
constexpr const char* kTraced = "fsync,fdatasync,link,linkat,rename,renameat,renameat2,openat";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.insert(entry.path().filename().string());
  return names;
}

Json bytes_json(const std::string& text) {
  Json bytes = Json::array();
  for (unsigned char c : text) bytes.push_back(c);
  return bytes;
}

std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-7a1d-4c8e-9f00-0a1b2c3d4e5f", n);
  return text;
}

// ---- strace ----------------------------------------------------------------

struct Call {
  std::string name;
  std::string path;  // the file the call names or writes through
  std::string line;
  bool injected = false;
  bool writes = false;  // openat: opened for writing or creation
};
using Trace = std::map<int, std::vector<Call>>;  // by thread

// The file a traced line concerns: the last string argument joined to the
// directory handle before it, else the path of the first handle.
Call parse_call(const std::string& line) {
  Call call;
  call.line = line;
  call.name = line.substr(0, line.find('('));
  call.injected = line.find("(INJECTED)") != std::string::npos;
  call.writes = line.find("O_WRONLY") != std::string::npos ||
                line.find("O_RDWR") != std::string::npos ||
                line.find("O_CREAT") != std::string::npos;
  const auto end = line.rfind(") = ");
  const std::string args =
      line.substr(call.name.size() + 1,
                  end == std::string::npos ? std::string::npos : end - call.name.size() - 1);
  std::string last_dir;
  std::string first_handle;
  std::string last_string;
  std::string dir_of_string;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == '<') {
      const auto close = args.find('>', i);
      if (close == std::string::npos) break;
      last_dir = args.substr(i + 1, close - i - 1);
      if (first_handle.empty()) first_handle = last_dir;
      i = close;
    } else if (args[i] == '"') {
      std::size_t close = i + 1;
      while (close < args.size() && args[close] != '"') close += args[close] == '\\' ? 2 : 1;
      last_string = args.substr(i + 1, close - i - 1);
      dir_of_string = last_dir;
      i = close;
    }
  }
  if (!last_string.empty())
    call.path = last_string.front() == '/' || dir_of_string.empty()
                    ? last_string
                    : dir_of_string + "/" + last_string;
  else call.path = first_handle;
  return call;
}

class Tracer {
 public:
  // Attaches to every thread of `pid`; `inject` is empty or "<call>:<n>".
  Tracer(pid_t pid, const fs::path& prefix, const std::string& inject) : prefix_(prefix) {
    core::Command command;
    command.program = kStrace;
    command.args = {"-qq", "-f", "-ff", "-y", "-o", prefix.string(), "-p", std::to_string(pid)};
    if (inject.empty()) {
      command.args.insert(command.args.end(), {"-e", std::string("trace=") + kTraced});
    } else {
      const auto colon = inject.find(':');
      const std::string name = inject.substr(0, colon);
      command.args.insert(command.args.end(),
                          {"-e", "trace=" + name, "-e",
                           "inject=" + name + ":error=EIO:when=" + inject.substr(colon + 1)});
    }
    command.stdout_mode = core::Stdio::null;
    command.stderr_mode = core::Stdio::null;
    auto spawned = core::Child::spawn(command);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message();
      return;
    }
    child_.emplace(std::move(*spawned));
    const std::string tracer = std::to_string(child_->pid());
    attached_ = desktop::testing::eventually(
        [&] {
          std::error_code ec;
          std::size_t tasks = 0;
          for (const auto& task :
               fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            ++tasks;
            std::ifstream status(task.path() / "status");
            std::string line;
            bool traced = false;
            while (std::getline(status, line))
              if (line.starts_with("TracerPid:"))
                traced = line.substr(line.find_first_not_of(" \t", 10)) == tracer;
            if (!traced) return false;
          }
          return tasks > 0;
        },
        std::chrono::seconds(60));
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  ~Tracer() { (void)stop(); }

  bool attached() const { return attached_; }

  // Detaches and reads what was traced, thread by thread.
  Trace stop() {
    Trace trace;
    if (!child_) return trace;
    (void)child_->kill(SIGINT);
    (void)child_->wait();
    child_.reset();
    const std::string stem = prefix_.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(prefix_.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(stem)) continue;
      const int thread = std::stoi(name.substr(stem.size()));
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '+' && line.front() != '-' &&
            line.find('(') != std::string::npos)
          trace[thread].push_back(parse_call(line));
      fs::remove(entry.path());
    }
    return trace;
  }

 private:
  fs::path prefix_;
  std::optional<core::Child> child_;
  bool attached_ = false;
};

bool strace_usable(std::string& why) {
  if (!fs::exists(kStrace)) {
    why = "strace is not installed";
    return false;
  }
  // strace attaches to the program, which is its sibling, not its child.
  std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
  if (int level = 0; scope >> level && level != 0) {
    why = "ptrace_scope " + std::to_string(level) + " refuses attaching to a sibling process";
    return false;
  }
  core::Command probe;
  probe.program = kStrace;
  probe.args = {"-qq", "-o", "/dev/null", "-e", "trace=none", "/bin/true"};
  probe.stdout_mode = core::Stdio::null;
  probe.stderr_mode = core::Stdio::null;
  auto child = core::Child::spawn(probe);
  auto status = child ? child->wait() : decltype(child->wait())(std::unexpected(std::error_code()));
  if (!status || !status->success()) {
    why = "strace cannot trace here (ptrace refused)";
    return false;
  }
  return true;
}

// ---- the saves ---------------------------------------------------------------

constexpr const char* kSourceText = "draft text\n";
constexpr const char* kOutputText = "revised draft text\n";
constexpr const char* kRevisedText = "revised draft text, once more\n";
const std::string kPlan = "sha256:" + std::string(64, 'c');

// One save of one kind, each case in a folder of its own.
struct Outcome {
  std::string reply;   // "ok" or the error code
  std::string status;  // the receipt's status after the query, "none" without one
  bool published = false;
  bool whole = true;  // the target, when present, holds the whole result
  bool leftovers = false;
  bool crashed = false;  // killed: a temporary file may stay behind
  std::string detail;
};

class Save {
 public:
  virtual ~Save() = default;
  virtual std::string name() const = 0;
  // Sets the case up in `dir` and the program; false when that failed.
  virtual bool prepare(Program& program, const fs::path& dir, int n) = 0;
  virtual Json run(Program& program) = 0;
  // The save sent without waiting for its answer.
  virtual void start(Program& program) = 0;
  // The receipt's status from the recovery query ("none" without one).
  virtual std::string query(Program& program) = 0;
  // Called in a new program before `query`: what the case needs again.
  virtual void reopen(Program& program) = 0;
  // What a user does next about a save left unsettled: by default the
  // query again; a copy whose receipt stays pending is saved again.
  virtual std::string retry(Program& program) { return query(program); }
  virtual void disk(Outcome& outcome) const = 0;
  // The codes after which nothing may be published.
  virtual bool publishes_nothing(const std::string& code) const = 0;
};

void script(Program& program, const std::string& method, const Json& result) {
  const Json reply = program.call(
      "test_agent_exchange",
      Json{{"method", "test.scriptAnswer"}, {"input", {{"method", method}, {"result", result}}}});
  EXPECT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 300);
}

// A reader file opened through the picker: its selection.
Json open_file(Program& program, const fs::path& path) {
  program.send(Json{{"dialogAnswer", {path.string()}}});
  const Json reply = program.call("select_reader_pdf", Json::object());
  if (!reply.contains("ok")) ADD_FAILURE() << path << ": " << reply.dump().substr(0, 300);
  return reply.contains("ok") ? reply["ok"] : Json();
}

Json candidate(const std::string& job, const std::string& kind, const std::string& source,
               const std::string& output, bool markdown = true) {
  const std::string sd = core::content_hash(source);
  const std::string od = core::content_hash(output);
  const Json report = markdown ? Json{{"status", "pass"},   {"verifier", "markdown-structure-v1"},
                                      {"format", "md"},     {"structuralCheck", "pass"},
                                      {"sourceDigest", sd}, {"outputDigest", od}}
                               : Json{{"status", "pass"},
                                      {"verifier", "ostrel-docx-render-v1"},
                                      {"sourceDigest", sd},
                                      {"outputDigest", od}};
  return Json{{"kind", kind},
              {"sourceDigest", sd},
              {"outputDigest", od},
              {"visualReport", report},
              {"jobId", job},
              {"reviewRevision", 3},
              {"generation", 1},
              {"planDigest", kPlan},
              {"bytes", bytes_json(output)},
              {"copyPurpose", "revision"}};
}

Json job_record(const std::string& job, const std::string& kind, const std::string& stable_id,
                const std::string& source, const std::string& output) {
  return Json{{"jobId", job},
              {"kind", kind},
              {"phase", "verified"},
              {"sourceStableId", stable_id},
              {"sourceDigest", core::content_hash(source)},
              {"review", {{"revision", 3}, {"generation", 1}, {"candidateDigest", kPlan}}},
              {"verified", {{"outputDigest", core::content_hash(output)}}}};
}

// The in-place revision's persistence as the UI queries it, the job's
// record reading back `source` and `output`: the receipt's status, "none",
// or the refusal. A committed answer opens the output: `session` moves to it.
std::string query_revision(Program& program, std::string& session, const std::string& job,
                           const std::string& operation, const std::string& stable_id,
                           const std::string& source, const std::string& output) {
  script(program, "tabra.read", job_record(job, "revision", stable_id, source, output));
  const Json reply =
      program.call("tabra_query_revision_persistence",
                   Json{{"sessionId", session}, {"jobId", job}, {"operationId", operation}});
  if (!reply.contains("ok")) return "error " + error_of(reply);
  if (reply["ok"].is_null()) return "none";
  if (reply["ok"].contains("selection"))
    session = reply["ok"]["selection"].value("sessionId", session);
  return reply["ok"]["receipt"].value("status", "?");
}

bool temporary(const std::string& name) {
  return name.starts_with(".ostrel-") && name.ends_with(".tmp");
}

// A derived copy beside a reader file.
class DerivedSave : public Save {
 public:
  std::string name() const override { return "derived copy"; }
  bool prepare(Program& program, const fs::path& dir, int n) override {
    dir_ = dir;
    write_text(dir / "draft.md", kSourceText);
    job_ = uuid(n);
    operation_ = uuid(0x10000 + n);
    const Json selection = open_file(program, dir / "draft.md");
    if (!selection.is_object()) return false;
    session_ = selection.value("sessionId", "");
    stable_id_ = selection.value("stableId", "");
    script(program, "tabra.finalize", candidate(job_, "proofread", kSourceText, kOutputText));
    script(program, "tabra.recordSaveResult", Json::object());
    return !session_.empty();
  }
  Json args() const {
    return Json{{"sessionId", session_},
                {"jobId", job_},
                {"reviewRevision", 3},
                {"operationId", operation_}};
  }
  Json run(Program& program) override { return program.call("tabra_save", args()); }
  void start(Program& program) override { (void)program.start("tabra_save", args()); }
  void reopen(Program& program) override {
    const Json selection = open_file(program, dir_ / "draft.md");
    session_ = selection.is_object() ? selection.value("sessionId", "") : "";
    script(program, "tabra.finalize", candidate(job_, "proofread", kSourceText, kOutputText));
    script(program, "tabra.recordSaveResult", Json::object());
  }
  std::string retry(Program& program) override {
    const Json again = program.call("tabra_save", args());
    if (!again.contains("ok")) return "retry " + error_of(again);
    return query(program);
  }
  std::string query(Program& program) override {
    script(program, "tabra.read",
           job_record(job_, "proofread", stable_id_, kSourceText, kOutputText));
    const Json reply =
        program.call("tabra_query_save", Json{{"jobId", job_}, {"operationId", operation_}});
    if (!reply.contains("ok")) return "error " + error_of(reply);
    return reply["ok"].is_null() ? "none" : reply["ok"].value("status", "?");
  }
  void disk(Outcome& outcome) const override {
    for (const auto& name : names_in(dir_)) {
      if (name == "draft.md") continue;
      if (temporary(name)) {
        outcome.leftovers = true;
        outcome.detail += " left " + name;
        continue;
      }
      outcome.published = true;
      outcome.whole = read_all(dir_ / name) == kOutputText;
    }
    if (read_all(dir_ / "draft.md") != kSourceText) {
      outcome.whole = false;
      outcome.detail += " source changed";
    }
  }
  bool publishes_nothing(const std::string& code) const override {
    static const std::set<std::string> none = {
        "derived_write_failed",          "derived_target_exists",
        "reader_file_changed",           "reader_session_missing",
        "reader_generation_retired",     "reader_session_unavailable",
        "reader_activation_unavailable", "tabra_capability_unavailable",
        "derived_target_invalid"};
    return none.contains(code);
  }

 protected:
  fs::path dir_;
  std::string job_, operation_, session_, stable_id_;
};

// An in-place revision of a copy an earlier save generated.
class RevisionSave : public DerivedSave {
 public:
  std::string name() const override { return "in-place revision"; }
  bool prepare(Program& program, const fs::path& dir, int n) override {
    if (!DerivedSave::prepare(program, dir, n)) return false;
    const Json copied = program.call("tabra_save", args());
    if (!copied.contains("ok")) return false;
    for (const auto& name : names_in(dir))
      if (name != "draft.md") copy_ = dir / name;
    const Json selection = open_file(program, copy_);
    if (!selection.is_object()) return false;
    session_ = selection.value("sessionId", "");
    copy_stable_id_ = selection.value("stableId", "");
    job_ = uuid(0x20000 + n);
    operation_ = uuid(0x30000 + n);
    script(program, "tabra.finalize", candidate(job_, "revision", kOutputText, kRevisedText));
    return !session_.empty();
  }
  Json run(Program& program) override { return program.call("tabra_save", persist_args()); }
  void start(Program& program) override { (void)program.start("tabra_save", persist_args()); }
  Json persist_args() const {
    Json out = args();
    out["persistRevision"] = true;
    return out;
  }
  void reopen(Program& program) override {
    const Json selection = open_file(program, copy_);
    session_ = selection.is_object() ? selection.value("sessionId", "") : "";
    script(program, "tabra.finalize", candidate(job_, "revision", kOutputText, kRevisedText));
  }
  std::string retry(Program& program) override {
    const Json again = program.call("tabra_save", persist_args());
    if (!again.contains("ok")) return "retry " + error_of(again);
    return again["ok"]["receipt"].value("status", "?");
  }
  std::string query(Program& program) override {
    return query_revision(program, session_, job_, operation_, copy_stable_id_, kOutputText,
                          kRevisedText);
  }
  void disk(Outcome& outcome) const override {
    for (const auto& name : names_in(dir_))
      if (name != "draft.md" && dir_ / name != copy_) {
        outcome.leftovers = true;
        outcome.detail += " left " + name;
      }
    const std::string now = read_all(copy_);
    outcome.published = now == kRevisedText;
    outcome.whole = now == kRevisedText || now == kOutputText;
  }
  bool publishes_nothing(const std::string& code) const override {
    return code == "reader_file_changed" || code == "tabra_capability_unavailable" ||
           code == "revision_write_in_progress";
  }

 private:
  fs::path copy_;
  std::string copy_stable_id_;
};

// Word files, as the reader sees them: a ZIP package's first bytes.
const std::string kDocxSource = std::string("PK\x03\x04", 4) + "vault report, first version";
const std::string kDocxCopy = std::string("PK\x03\x04", 4) + "vault report, the task's copy";
const std::string kDocxRevised = std::string("PK\x03\x04", 4) + "vault report, revised in place";

// A vault document's row in the listing: {stableId, revisionHint}.
Json vault_row(Program& program, const std::string& recent_id, const std::string& rel_path) {
  const Json rows = program.call("knowledge_vault_list", Json{{"recentId", recent_id}});
  if (rows.contains("ok"))
    for (const auto& row : rows["ok"])
      if (row.value("relPath", "") == rel_path)
        return Json{{"stableId", row["objectRef"]["stableId"]},
                    {"revisionHint", row["revisionHint"]}};
  return Json();
}

// The in-place revision of a Word copy inside a vault: the copy is written
// through the vault's store and its journal row settled from the vault.
class VaultRevisionSave : public Save {
 public:
  std::string name() const override { return "vault in-place revision"; }
  bool prepare(Program& program, const fs::path& dir, int n) override {
    dir_ = dir;
    write_text(dir / "report.docx", kDocxSource);
    program.send(Json{{"dialogAnswer", {dir.string()}}});
    const Json picked = program.call("knowledge_pick_vault", Json::object());
    if (!picked.contains("ok")) return false;
    recent_id_ = picked["ok"].value("recentId", "");
    const Json source = open("report.docx", program);
    if (!source.is_object()) return false;
    job_ = uuid(0x40000 + n);
    script(program, "tabra.finalize", candidate(job_, "proofread", kDocxSource, kDocxCopy, false));
    script(program, "tabra.recordSaveResult", Json::object());
    const Json copied = program.call("tabra_save", Json{{"sessionId", source["sessionId"]},
                                                        {"jobId", job_},
                                                        {"reviewRevision", 3},
                                                        {"operationId", uuid(0x50000 + n)}});
    if (!copied.contains("ok")) {
      ADD_FAILURE() << "vault copy: " << copied.dump().substr(0, 300);
      return false;
    }
    for (const auto& name : names_in(dir))
      if (name.ends_with(".docx") && name != "report.docx") copy_ = name;
    const Json opened = open(copy_, program);
    if (!opened.is_object()) return false;
    session_ = opened.value("sessionId", "");
    copy_stable_id_ = opened.value("stableId", "");
    job_ = uuid(0x60000 + n);
    operation_ = uuid(0x70000 + n);
    script(program, "tabra.finalize", candidate(job_, "revision", kDocxCopy, kDocxRevised, false));
    return !session_.empty();
  }
  Json args() const {
    return Json{{"sessionId", session_},
                {"jobId", job_},
                {"reviewRevision", 3},
                {"operationId", operation_},
                {"persistRevision", true}};
  }
  Json run(Program& program) override { return program.call("tabra_save", args()); }
  void start(Program& program) override { (void)program.start("tabra_save", args()); }
  void reopen(Program& program) override {
    const Json opened = open(copy_, program);
    session_ = opened.is_object() ? opened.value("sessionId", "") : "";
  }
  std::string query(Program& program) override {
    return query_revision(program, session_, job_, operation_, copy_stable_id_, kDocxCopy,
                          kDocxRevised);
  }
  void disk(Outcome& outcome) const override {
    for (const auto& name : names_in(dir_))
      if (name != "report.docx" && name != copy_ && name != ".ostrel") {
        outcome.leftovers = true;
        outcome.detail += " left " + name;
      }
    const std::string now = read_all(dir_ / copy_);
    outcome.published = now == kDocxRevised;
    outcome.whole = now == kDocxRevised || now == kDocxCopy;
    if (read_all(dir_ / "report.docx") != kDocxSource) {
      outcome.whole = false;
      outcome.detail += " source changed";
    }
  }
  bool publishes_nothing(const std::string& code) const override {
    return code == "reader_file_changed" || code == "tabra_capability_unavailable" ||
           code == "revision_write_in_progress";
  }

  const std::string& recent_id() const { return recent_id_; }
  const std::string& copy_name() const { return copy_; }
  void rename_copy(const std::string& name) { copy_ = name; }
  const fs::path& dir() const { return dir_; }
  Json row_of_copy(Program& program) { return vault_row(program, recent_id_, copy_); }

 private:
  // The vault document opened as a task source: its selection.
  Json open(const std::string& rel_path, Program& program) {
    const Json row = vault_row(program, recent_id_, rel_path);
    if (!row.is_object()) return Json();
    const Json reply = program.call("knowledge_vault_open_tabra",
                                    Json{{"recentId", recent_id_},
                                         {"stableId", row["stableId"]},
                                         {"sourceVersion", row["revisionHint"]},
                                         {"contentDigest", digest_of(dir_ / rel_path)}});
    if (!reply.contains("ok")) ADD_FAILURE() << rel_path << ": " << reply.dump().substr(0, 300);
    return reply.contains("ok") ? reply["ok"] : Json();
  }

  fs::path dir_;
  std::string recent_id_, copy_, job_, operation_, session_, copy_stable_id_;
};

// A conversion export to a file the save dialog names.
class ConversionSave : public Save {
 public:
  std::string name() const override { return "conversion export"; }
  bool prepare(Program& program, const fs::path& dir, int) override {
    dir_ = dir;
    fs::create_directories(dir);
    script(program, "conversion.snapshot",
           Json{{"name", "out.md"},
                {"base64", core::base64_encode(std::string_view(kOutputText))},
                {"warnings", Json::array()}});
    return true;
  }
  Json run(Program& program) override {
    program.send(Json{{"dialogAnswer", {(dir_ / "out.md").string()}}});
    return program.call("conversion_export",
                        Json{{"source", {{"text", kSourceText}}}, {"target", "md"}});
  }
  void start(Program& program) override {
    program.send(Json{{"dialogAnswer", {(dir_ / "out.md").string()}}});
    (void)program.start("conversion_export",
                        Json{{"source", {{"text", kSourceText}}}, {"target", "md"}});
  }
  void reopen(Program&) override {}
  // The export keeps no record: the file is the whole result.
  std::string query(Program&) override {
    return fs::exists(dir_ / "out.md") ? "committed" : "none";
  }
  void disk(Outcome& outcome) const override {
    for (const auto& name : names_in(dir_)) {
      if (name == "out.md") {
        outcome.published = true;
        outcome.whole = read_all(dir_ / name) == kOutputText;
      } else {
        outcome.leftovers = true;
        outcome.detail += " left " + name;
      }
    }
  }
  bool publishes_nothing(const std::string& code) const override {
    return code.starts_with("CONVERSION_");
  }

 private:
  fs::path dir_;
};

// A craft bundle into the craft library vault.
class CraftSave : public Save {
 public:
  explicit CraftSave(fs::path home) : library_(home / "Documents" / "Craft 作品库") {}
  std::string name() const override { return "craft delivery"; }
  bool prepare(Program&, const fs::path&, int n) override {
    command_ = Json{{"artifactId", "artifact-" + std::to_string(n)},
                    {"revision", 1},
                    {"title", "Bundle " + std::to_string(n)},
                    {"files",
                     {{{"name", "data.json"}, {"bytes", bytes_json("{\"n\":1}")}},
                      {{"name", "index.html"}, {"bytes", bytes_json("<p>craft</p>")}}}}};
    folder_.clear();
    return true;
  }
  Json run(Program& program) override {
    const Json reply = program.call("craft_save_delivery", Json{{"command", command_}});
    if (reply.contains("ok")) {
      const std::string rel = reply["ok"].value("relPath", "");
      folder_ = rel.substr(0, rel.find('/'));
    }
    return reply;
  }
  void start(Program& program) override {
    (void)program.start("craft_save_delivery", Json{{"command", command_}});
  }
  void reopen(Program&) override {}
  // The delivery again: it must succeed and map to the same folder.
  std::string query(Program& program) override {
    const std::string before = folder_;
    const Json reply = program.call("craft_save_delivery", Json{{"command", command_}});
    if (!reply.contains("ok")) return "error " + error_of(reply);
    const std::string rel = reply["ok"].value("relPath", "");
    folder_ = rel.substr(0, rel.find('/'));
    if (!before.empty() && before != folder_) return "moved";
    return "committed";
  }
  void disk(Outcome& outcome) const override {
    if (folder_.empty()) return;
    const fs::path bundle = library_ / folder_;
    outcome.published = fs::exists(bundle);
    if (outcome.published)
      outcome.whole = read_all(bundle / "data.json") == "{\"n\":1}" &&
                      read_all(bundle / "index.html") == "<p>craft</p>" &&
                      names_in(bundle) == std::set<std::string>{"data.json", "index.html"};
    for (const auto& name : names_in(library_))
      if (temporary(name) || name.ends_with(".tmp")) {
        outcome.leftovers = true;
        outcome.detail += " left " + name;
      }
  }
  bool publishes_nothing(const std::string&) const override { return false; }

 private:
  fs::path library_;
  Json command_;
  std::string folder_;
};

// ---- the walk --------------------------------------------------------------

struct Step {
  std::string call;  // the system call
  int index = 0;     // its place among the thread's calls of that name
  std::string what;  // the file, with the case's folders replaced
};

std::string generalize(std::string path, const fs::path& dir, const fs::path& root) {
  auto replace = [&](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (auto at = path.find(from); at != std::string::npos; at = path.find(from, at + to.size()))
      path.replace(at, from.size(), to);
  };
  replace(dir.string(), "<case>");
  replace((root / "data").string(), "<data>");
  replace((root / "home").string(), "<home>");
  static const std::regex uuid_like("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex digest_like("[0-9a-f]{64}");
  path = std::regex_replace(path, uuid_like, "*");
  return std::regex_replace(path, digest_like, "*");
}

// The calls of one save that touch its own files or the program's stores.
std::vector<Step> durable_steps(const Trace& trace, const fs::path& dir, const fs::path& root) {
  std::vector<Step> steps;
  for (const auto& [thread, calls] : trace) {
    std::map<std::string, int> seen;
    for (const auto& call : calls) {
      const int index = ++seen[call.name];
      const bool ours = call.path.starts_with(dir.string()) ||
                        call.path.starts_with((root / "data").string()) ||
                        call.path.starts_with((root / "home" / "Documents").string());
      if (!ours || (call.name == "openat" && !call.writes)) continue;
      steps.push_back({call.name, index, generalize(call.path, dir, root)});
    }
  }
  return steps;
}

struct Row {
  std::string save, step, hit, reply, query, restarted;
  bool matches = false;
};

void print(const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "\nstep x fault -> what survived -> matches\n";
  for (const auto& r : rows)
    out << r.save << " | " << r.step << " | hit " << r.hit << " | reply " << r.reply << " | query "
        << r.query << " | after restart " << r.restarted << " | " << (r.matches ? "yes" : "NO")
        << "\n";
  std::cout << out.str() << std::flush;
}

// What the disk must show after a save and its recovery: whole or absent
// targets, no temporary file, a receipt committed exactly when published,
// and nothing published after a code that promises so.
bool consistent(const Save& save, const Outcome& o, std::string& why) {
  std::ostringstream problems;
  if (o.leftovers && !o.crashed) problems << "temporary left;";
  if (!o.whole) problems << "target not whole;";
  if (o.reply == "ok" && !o.published) problems << "success without the result;";
  if (o.reply != "ok" && save.publishes_nothing(o.reply) && o.published)
    problems << "published after " << o.reply << ";";
  if ((o.status == "committed") != o.published) problems << "receipt " << o.status << " vs disk;";
  if (o.status == "unknown" || o.status == "pending") problems << "still unsettled;";
  const bool sound = problems.str().empty();
  why = problems.str() + o.detail;
  return sound;
}

// The recovery query, and the user's next step when it leaves the save
// unsettled with nothing published.
void settle(Save& save, Program& program, Outcome& outcome) {
  outcome.status = save.query(program);
  save.disk(outcome);
  const bool unsettled =
      outcome.status == "unknown" || outcome.status == "pending" || outcome.status == "none";
  if (unsettled && !outcome.published) {
    Outcome again = outcome;
    again.published = false;
    again.whole = true;
    again.leftovers = false;
    again.status = "retried: " + save.retry(program);
    save.disk(again);
    if (again.status == "retried: committed") again.status = "committed";
    outcome = again;
  }
}

using MakeSave = std::function<std::unique_ptr<Save>()>;

struct Walk {
  desktop::testing::TempDir root;
  std::vector<Row> rows;
  int stops = 0x100;

  std::vector<core::EnvironmentVariable> environment() {
    return environment_for(root.path(), {{"OSTREL_TEST_HOST_REQUESTS", "1"}});
  }

  struct Case {
    std::unique_ptr<Save> save;
    fs::path dir;
    Outcome outcome;
    std::size_t row = 0;
  };

  // The query in a program started after a kill -9, then the disk.
  void recover(std::vector<Case>& cases) {
    Program program(environment());
    activate_reader(program);
    for (auto& c : cases) {
      c.save->reopen(program);
      settle(*c.save, program, c.outcome);
      Row& row = rows[c.row];
      row.restarted = c.outcome.status + (c.outcome.published ? ", published" : ", absent");
      std::string why;
      row.matches = consistent(*c.save, c.outcome, why);
      if (!why.empty()) row.restarted += " (" + why + ")";
      EXPECT_TRUE(row.matches) << row.save << " " << row.step << ": " << why;
    }
    EXPECT_TRUE(program.finish());
  }

  // A program with one save done, so the next one's calls are typical.
  std::unique_ptr<Program> warmed(const MakeSave& make, const std::string& tag, int n) {
    auto program = std::make_unique<Program>(environment());
    activate_reader(*program);
    auto warm = make();
    const bool prepared =
        warm->prepare(*program, root.path() / (tag + "-warm" + std::to_string(n)), n);
    const Json reply = prepared ? warm->run(*program) : Json{{"error", "not prepared"}};
    EXPECT_TRUE(reply.contains("ok")) << warm->name() << ": " << reply.dump().substr(0, 300);
    return program;
  }

  // Every durable step of the save failed once, each in a case of its own;
  // a program holds only a few reader sessions, so the cases run in
  // batches, each in a program of its own, killed and recovered.
  void faults(const MakeSave& make, const std::string& tag, std::size_t batch) {
    std::vector<Step> steps;
    int n = 1000;
    {
      auto program = warmed(make, tag, n++);
      const fs::path counted = root.path() / (tag + "-count");
      auto count = make();
      ASSERT_TRUE(count->prepare(*program, counted, n++));
      Tracer tracer(program->pid(), root.path() / (tag + "-trace"), "");
      ASSERT_TRUE(tracer.attached());
      const Json traced = count->run(*program);
      ASSERT_TRUE(traced.contains("ok")) << traced.dump().substr(0, 300);
      steps = durable_steps(tracer.stop(), counted, root.path());
      program->kill();
    }
    ASSERT_FALSE(steps.empty()) << tag << ": no durable step traced";

    for (std::size_t first = 0; first < steps.size(); first += batch) {
      std::vector<Case> cases;
      auto program = warmed(make, tag, n++);
      for (std::size_t i = first; i < std::min(first + batch, steps.size()); ++i) {
        const Step& step = steps[i];
        Case c{make(), root.path() / (tag + "-" + std::to_string(n)), {}, rows.size()};
        if (!c.save->prepare(*program, c.dir, n++)) {
          ADD_FAILURE() << c.save->name() << ": case not prepared for " << step.what;
          continue;
        }
        std::string hit;
        Json reply;
        {
          Tracer tracer(program->pid(), root.path() / (tag + "-inject"),
                        step.call + ":" + std::to_string(step.index));
          ASSERT_TRUE(tracer.attached());
          reply = c.save->run(*program);
          for (const auto& [thread, calls] : tracer.stop())
            for (const auto& call : calls)
              if (call.injected)
                hit += (hit.empty() ? "" : ", ") + generalize(call.path, c.dir, root.path());
        }
        c.outcome.reply = reply.contains("ok") ? "ok" : error_of(reply);
        // The query in the same program settles the save already.
        Outcome now = c.outcome;
        settle(*c.save, *program, now);
        std::string why;
        const bool sound = consistent(*c.save, now, why);
        const std::string step_text =
            "EIO " + step.call + " #" + std::to_string(step.index) + " " + step.what;
        EXPECT_TRUE(sound) << c.save->name() << " " << step_text << ": " << why;
        rows.push_back({c.save->name(), step_text, hit.empty() ? "-" : hit, c.outcome.reply,
                        now.status + (sound ? "" : " (" + why + ")"), "", false});
        cases.push_back(std::move(c));
      }
      program->kill();
      program.reset();
      recover(cases);
    }
  }

  // The program killed at a step of the test stop switch, then recovered.
  void stop_at(const MakeSave& make, const std::string& tag, const std::string& step) {
    std::vector<Case> cases;
    {
      Program program(environment());
      activate_reader(program);
      Case c{make(), root.path() / (tag + "-stop-" + step), {}, rows.size()};
      ASSERT_TRUE(c.save->prepare(program, c.dir, ++stops));
      write_text(root.path() / "data" / "tasks" / "test-save-stop", step);
      c.save->start(program);
      ASSERT_TRUE(program.event_seen("test-task-save-stopped")) << step;
      program.kill();
      c.outcome.reply = "killed";
      c.outcome.crashed = true;
      rows.push_back({c.save->name(), "kill -9 at " + step, "-", "killed", "-", "", false});
      cases.push_back(std::move(c));
    }
    recover(cases);
  }
};

}  // namespace
}  // namespace ostrel::desktop::tasks

namespace ostrel::desktop::tasks {
namespace {

class SaveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!strace_usable(why)) GTEST_SKIP() << why;
  }
  void TearDown() override { print(walk.rows); }
  Walk walk;
};

TEST_F(SaveFaults, EveryDurableStepOfADerivedCopyFailsCleanlyAndRecovers) {
  walk.faults([] { return std::make_unique<DerivedSave>(); }, "derived", 3);
}

TEST_F(SaveFaults, EveryDurableStepOfAnInPlaceRevisionFailsCleanlyAndRecovers) {
  walk.faults([] { return std::make_unique<RevisionSave>(); }, "revision", 1);
}

TEST_F(SaveFaults, EveryDurableStepOfAVaultInPlaceRevisionFailsCleanlyAndRecovers) {
  walk.faults([] { return std::make_unique<VaultRevisionSave>(); }, "vault", 1);
}

TEST_F(SaveFaults, EveryDurableStepOfAConversionExportFailsCleanly) {
  walk.faults([] { return std::make_unique<ConversionSave>(); }, "conversion", 8);
}

TEST_F(SaveFaults, EveryDurableStepOfACraftDeliveryFailsCleanlyAndADeliveryAgainSucceeds) {
  const fs::path home = walk.root.path() / "home";
  walk.faults([home] { return std::make_unique<CraftSave>(home); }, "craft", 8);
}

// Needs no strace: the stop switch and kill -9 alone.
TEST(SaveKills, ASaveKilledBetweenItsStepsIsSettledByTheNextQuery) {
  Walk walk;
  walk.stop_at([] { return std::make_unique<DerivedSave>(); }, "derived", "derived-temporary");
  walk.stop_at([] { return std::make_unique<DerivedSave>(); }, "derived", "derived-linked");
  walk.stop_at([] { return std::make_unique<RevisionSave>(); }, "revision", "revision-written");
  walk.stop_at([] { return std::make_unique<VaultRevisionSave>(); }, "vault", "revision-written");
  print(walk.rows);
}

// A save killed after its temporary file was created (empty) or written
// leaves that file beside the target; the operation's next query removes
// it, and any other temporary of the writer's name form that no live
// writer holds, but leaves one a live writer holds (its lock taken here,
// as a save running in another process holds it).
TEST(SaveKills, TheTemporaryOfAKilledDerivedSaveGoesWithItsNextQuery) {
  for (const std::string step : {"derived-created", "derived-temporary"}) {
    SCOPED_TRACE(step);
    Walk walk;
    DerivedSave save;
    const fs::path dir = walk.root.path() / "leftover";
    {
      Program program(walk.environment());
      activate_reader(program);
      ASSERT_TRUE(save.prepare(program, dir, 0x200));
      write_text(walk.root.path() / "data" / "tasks" / "test-save-stop", step);
      save.start(program);
      ASSERT_TRUE(program.event_seen("test-task-save-stopped"));
      program.kill();
    }
    std::vector<std::string> left;
    for (const auto& name : names_in(dir))
      if (temporary(name)) left.push_back(name);
    ASSERT_EQ(left.size(), 1U) << "the kill left no temporary to clean up";
    EXPECT_EQ(read_all(dir / left[0]).empty(), step == "derived-created");
    const std::string abandoned = ".ostrel-tabra-" + uuid(0x201) + ".tmp";
    write_text(dir / abandoned, "not the save's output\n");
    const std::string held = ".ostrel-tabra-" + uuid(0x202) + ".tmp";
    write_text(dir / held, "a live save's output\n");
    core::UniqueFd holder(::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    const std::string foreign = ".ostrel-tabra-not-a-uuid.tmp";
    write_text(dir / foreign, "someone else's\n");

    Program program(walk.environment());
    activate_reader(program);
    save.reopen(program);
    const std::string status = save.query(program);
    EXPECT_NE(status, "pending");
    EXPECT_NE(status, "unknown");
    const auto names = names_in(dir);
    EXPECT_FALSE(names.contains(left[0]));
    EXPECT_FALSE(names.contains(abandoned));
    EXPECT_TRUE(names.contains(held));
    EXPECT_EQ(read_all(dir / held), "a live save's output\n");
    EXPECT_TRUE(names.contains(foreign));
    EXPECT_TRUE(program.finish());
  }
}

// Kill -9 rounds over a derived copy. Each round's save is killed once the
// program is seen (inotify on the target's folder) to reach a point of its
// write: the temporary created, written, linked under the target's name,
// unlinked; the point moves on round by round, and the kill lands at or a
// little after it. Then, in a new program, the next operation: the killed
// save's recovery query in even rounds, a save of another operation in the
// same folder in odd ones. After it no temporary is left, and every file
// beside the source is a whole result.
TEST(SaveKills, RoundsOfKilledDerivedSavesLeaveNoTemporaryAfterTheNextOperation) {
  constexpr int kRounds = 48;
  struct Point {
    const char* what;
    std::uint32_t mask;
    bool temporary;  // of the temporary, else of the target
  };
  const std::array<Point, 4> points{{{"temporary created", IN_CREATE, true},
                                     {"temporary written", IN_MODIFY, true},
                                     {"target linked", IN_CREATE, false},
                                     {"temporary unlinked", IN_DELETE, true}}};
  Walk walk;
  std::map<std::string, int> left_by_kill, tally;
  for (int round = 0; round < kRounds; ++round) {
    const Point& point = points[round % points.size()];
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", kill after " + point.what);
    const fs::path dir = walk.root.path() / ("round-" + std::to_string(round));
    DerivedSave killed;
    {
      Program program(walk.environment());
      activate_reader(program);
      ASSERT_TRUE(killed.prepare(program, dir, 0x400 + round));
      core::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      ASSERT_TRUE(watch.valid());
      ASSERT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE | IN_MODIFY | IN_DELETE),
                0);
      killed.start(program);
      bool reached = false;
      alignas(inotify_event) char buffer[4096];
      while (!reached) {
        pollfd ready{watch.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the save never reached " << point.what;
        const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          const std::string name = event->len ? event->name : "";
          if ((event->mask & point.mask) && name != "draft.md" &&
              temporary(name) == point.temporary)
            reached = true;
        }
      }
      program.kill();
    }
    int left = 0;
    for (const auto& name : names_in(dir)) left += temporary(name) ? 1 : 0;
    left_by_kill[point.what] += left;

    Program program(walk.environment());
    activate_reader(program);
    if (round % 2 == 0) {
      killed.reopen(program);
      const std::string status = killed.query(program);
      EXPECT_TRUE(status == "committed" || status == "failed") << status;
      ++tally["query " + status];
    } else {
      DerivedSave later;
      ASSERT_TRUE(later.prepare(program, dir, 0x800 + round));
      const Json reply = later.run(program);
      EXPECT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 300);
      ++tally[reply.contains("ok") ? "later save ok" : "later save " + error_of(reply)];
    }
    for (const auto& name : names_in(dir)) {
      EXPECT_FALSE(temporary(name)) << name << " stayed after the next operation";
      if (name != "draft.md" && !temporary(name)) {
        EXPECT_EQ(read_all(dir / name), kOutputText) << name << " is torn";
      }
    }
    EXPECT_EQ(read_all(dir / "draft.md"), kSourceText);
    EXPECT_TRUE(program.finish());
  }
  for (const auto& [what, n] : left_by_kill)
    std::cout << "kill after " << what << ": " << n << " temporaries left by the kills\n";
  for (const auto& [what, n] : tally) std::cout << what << ": " << n << "\n";
}

}  // namespace
}  // namespace ostrel::desktop::tasks

namespace ostrel::desktop::tasks {
namespace {

// The vault branches of an in-place revision stopped after its write. The
// copy renamed through the vault is no longer the row's target: a query on
// it is refused and the row waits, losing nothing; named back, the query
// commits the row. Once the vault is forgotten, the query answers
// "source_unavailable" and the file keeps the revision.
TEST(VaultRevisionProgram, AnInterruptedVaultRevisionSettlesOnlyAtItsOwnPathAndVault) {
  Walk walk;
  VaultRevisionSave save;
  {
    Program program(walk.environment());
    activate_reader(program);
    ASSERT_TRUE(save.prepare(program, walk.root.path() / "vault-moved", 0x900));
    write_text(walk.root.path() / "data" / "tasks" / "test-save-stop", "revision-written");
    save.start(program);
    ASSERT_TRUE(program.event_seen("test-task-save-stopped"));
    program.kill();
  }
  Program program(walk.environment());
  activate_reader(program);
  const std::string original = save.copy_name();
  auto rename = [&](const std::string& to) {
    const Json row = save.row_of_copy(program);
    ASSERT_TRUE(row.is_object());
    const Json renamed =
        program.call("knowledge_vault_rename", Json{{"command",
                                                     {{"stableId", row["stableId"]},
                                                      {"recentId", save.recent_id()},
                                                      {"relPath", nullptr},
                                                      {"newName", to}}}});
    ASSERT_TRUE(renamed.contains("ok")) << renamed.dump().substr(0, 300);
    save.rename_copy(to);
  };
  rename("moved.docx");
  save.reopen(program);
  EXPECT_EQ(save.query(program), "error scope_denied");
  EXPECT_EQ(read_all(save.dir() / "moved.docx"), kDocxRevised);
  EXPECT_FALSE(fs::exists(save.dir() / original));

  rename(original);
  save.reopen(program);
  EXPECT_EQ(save.query(program), "committed");
  // The vault forgotten: nothing to settle against, nothing lost.
  const Json forgot = program.call("knowledge_forget_vault", Json{{"recentId", save.recent_id()}});
  ASSERT_TRUE(forgot.contains("ok")) << forgot.dump().substr(0, 300);
  EXPECT_EQ(save.query(program), "error source_unavailable");
  EXPECT_EQ(read_all(save.dir() / original), kDocxRevised);
  EXPECT_TRUE(program.finish());
}

}  // namespace
}  // namespace ostrel::desktop::tasks
