/*
 * Carries a secret from a journal row to a keychain item to adoption by the host, so that a crash
 * after the first write leaves a row from which the work can be finished. save_with_store inserts
 * the row, stores the secret, marks the row, asks the port and hands the answer to settle, which
 * closes the stage or defers it. reconcile_due_with_store feeds a fresh lookup for open rows that
 * have fallen due into the same settle. Database work runs in short sections under the journal
 * mutex, while a claim covers the whole run of one stage.
 */
#include "platform/credentials/staging.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::credentials {
namespace {

// Column order matters, because the INSERT statements below do not name columns. With
// synchronous=FULL a WAL commit is synced before it returns, so the pending row is on disk before
// the keychain is touched.
constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
    "CREATE TABLE IF NOT EXISTS stages(stage TEXT PRIMARY KEY,handle TEXT UNIQUE,principal "
    "TEXT,generation TEXT,expires INTEGER,state TEXT); "
    "CREATE TABLE IF NOT EXISTS stage_retry(stage TEXT PRIMARY KEY,due INTEGER NOT NULL,attempts "
    "INTEGER NOT NULL);";

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

std::unexpected<StagingError> failure(const char* code) {
  return std::unexpected<StagingError>(code);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when something exists at the path and it is a symbolic link.
bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Delay after `attempts` earlier deferrals: 1 s doubling, at most 30 s.
std::uint64_t retry_delay_ms(std::int64_t attempts) {
  // The clamp keeps the shift small: 0 earlier deferrals give 1000 ms, 1 gives 2000, 4 gives
  // 16000, and 5 or more give 32000, which the next line cuts to 30000.
  const std::int64_t exponent = std::min<std::int64_t>(std::max<std::int64_t>(attempts, 0), 5);
  return std::min<std::uint64_t>(1000ULL << exponent, 30'000);
}

// One row of the reconcile query; false when a column has the wrong type.
bool record_row(core::Statement& row, std::vector<Record>& records) {
  sqlite3_stmt* stmt = row.handle();
  // SQLite does not enforce declared column types here and the schema allows NULL in these
  // columns. The types are checked before a value is read, since sqlite3_column_type is undefined
  // after a conversion. The numbers follow the SELECT in reconcile_due_with_store.
  for (int col : {0, 1, 2, 3, 5})
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return false;
  if (sqlite3_column_type(stmt, 4) != SQLITE_INTEGER) return false;
  const std::int64_t expires = row.column_int64(4);
  if (expires < 0) return false;
  Record record;
  record.receipt.stage = row.column_text(0);
  record.receipt.handle = row.column_text(1);
  record.receipt.principal = row.column_text(2);
  record.receipt.generation = row.column_text(3);
  record.receipt.expires = static_cast<std::uint64_t>(expires);
  record.state = row.column_text(5);
  records.push_back(std::move(record));
  return true;
}

}  // namespace

core::Json Receipt::to_json() const {
  return core::Json{{"stageId", stage},
                    {"credentialRef", handle},
                    {"principalId", principal},
                    {"generation", generation},
                    {"expiresAt", expires}};
}

std::uint64_t SystemClock::now_ms() { return core::unix_millis_unsigned(); }

bool canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  // The first digits of the third and fourth groups; the length check above makes the fixed
  // indexes valid. In 6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f they are 4 and 8, which pass.
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' ||
          variant == 'B');
}

core::Result<std::string, StagingError> random_id() {
  auto id = core::new_uuid_v4();
  if (!id) return failure("random_unavailable");
  return *id;
}

// A claim on one stage id, released when dropped.
class Staging::Active {
 public:
  Active(Staging& owner, std::string stage) : owner_(owner), stage_(std::move(stage)) {}
  ~Active() {
    std::lock_guard lock(owner_.claimed_mutex_);
    owner_.claimed_.erase(stage_);
  }
  // A copy would release the claim while the other holder still works on the stage.
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

 private:
  Staging& owner_;
  std::string stage_;
};

Staging::Staging(core::Database db, int lock_fd, std::shared_ptr<CredentialStore> store,
                 std::shared_ptr<Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)), db_(std::move(db)), lock_fd_(lock_fd) {}

Staging::~Staging() {
  // The connection closes before the lock is given up.
  db_ = core::Database();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

core::Result<std::unique_ptr<Staging>, StagingError> Staging::open(
    const std::string& path, std::shared_ptr<CredentialStore> store, std::shared_ptr<Clock> clock) {
  if (path.empty() || path.front() != '/') return failure("storage_unavailable");
  if (is_symlink(path)) return failure("storage_unavailable");
  core::SqliteOpenOptions options;
  options.create = true;
  options.busy_timeout_ms = 5000;
  auto db = core::Database::open(path, options);
  if (!db) return failure("storage_unavailable");

  // The owner file swaps the journal's extension: /d/credential-stages.sqlite3 goes with
  // /d/credential-stages.owner.
  const std::string lock_path = std::filesystem::path(path).replace_extension("owner").string();
  if (is_symlink(lock_path)) return failure("storage_unavailable");
  // O_CLOEXEC keeps the descriptor out of programs this process starts; one that inherited it
  // could keep the lock held after the owner is gone.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return failure("storage_unavailable");
  // The kernel drops the lock when the owner dies, so a file left behind by a killed process does
  // not block the next one. LOCK_NB makes a second owner fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return failure(error == EWOULDBLOCK ? "credential_owner_busy" : "storage_unavailable");
  }
  // Runs after the lock is won, so a process that loses the race does not touch the tables.
  if (!db->exec(kSchemaBatch)) {
    *db = core::Database();
    ::close(fd);
    return failure("storage_unavailable");
  }
  return std::unique_ptr<Staging>(
      new Staging(std::move(*db), fd, std::move(store), std::move(clock)));
}

std::unique_ptr<Staging::Active> Staging::claim(const std::string& stage) {
  std::lock_guard lock(claimed_mutex_);
  if (!claimed_.insert(stage).second) return nullptr;
  return std::make_unique<Active>(*this, stage);
}

core::Status<StagingError> Staging::mark(const Receipt& receipt, std::string_view state) {
  std::lock_guard lock(journal_mutex_);
  // The ids, principal and generation must all match; otherwise no row changes and the caller gets
  // command_conflict. The old state is not compared.
  auto update = db_.prepare(
      "UPDATE stages SET state=?1 WHERE stage=?2 AND handle=?3 AND principal=?4 AND "
      "generation=?5");
  if (!update ||
      !update->bind_all(state, receipt.stage, receipt.handle, receipt.principal,
                        receipt.generation) ||
      !update->run())
    return failure("storage_unavailable");
  if (db_.changes() != 1) return failure("command_conflict");
  return {};
}

// Sets the state and the next due time in one transaction, so a crash cannot leave one without the
// other. A first deferral at time T gives due T+1000 and attempts 1; the next adds 2000 ms to its
// own time. The attempt count stops at 32 but does not end the retries.
core::Status<StagingError> Staging::defer(const Receipt& receipt) {
  std::lock_guard lock(journal_mutex_);
  if (!db_.exec("BEGIN DEFERRED")) return failure("storage_unavailable");
  auto rollback = [this] {
    // Some SQLite errors end the transaction by themselves; autocommit is then back on and a
    // ROLLBACK would fail.
    if (sqlite3_get_autocommit(db_.handle()) == 0) (void)db_.exec("ROLLBACK");
  };
  std::int64_t attempts = 0;
  if (auto read = db_.prepare("SELECT attempts FROM stage_retry WHERE stage=?1");
      read && read->bind(1, receipt.stage)) {
    if (auto row = read->step(); row && *row) attempts = read->column_int64(0);
  }
  const std::uint64_t now = clock_->now_ms();
  const std::uint64_t delay = retry_delay_ms(attempts);
  // Saturates instead of wrapping; the check below then refuses what SQLite's signed integer
  // cannot hold.
  const std::uint64_t due = now > kUint64Max - delay ? kUint64Max : now + delay;
  if (due > static_cast<std::uint64_t>(kInt64Max)) {
    rollback();
    return failure("resource_limit");
  }
  const std::int64_t next_attempts =
      std::min<std::int64_t>(std::max<std::int64_t>(attempts, 0) + 1, kMaxRetryAttempts);
  auto unknown = db_.prepare("UPDATE stages SET state='unknown' WHERE stage=?1");
  if (!unknown || !unknown->bind(1, receipt.stage) || !unknown->run()) {
    rollback();
    return failure("storage_unavailable");
  }
  auto retry = db_.prepare(
      "INSERT INTO stage_retry VALUES(?1,?2,?3) ON CONFLICT(stage) DO UPDATE SET "
      "due=excluded.due,attempts=excluded.attempts");
  if (!retry || !retry->bind_all(receipt.stage, static_cast<std::int64_t>(due), next_attempts) ||
      !retry->run()) {
    rollback();
    return failure("storage_unavailable");
  }
  if (!db_.exec("COMMIT")) {
    rollback();
    return failure("storage_unavailable");
  }
  return {};
}

// Turns a host answer into a journal state. A refusal removes the secret first and marks the row
// reclaimed after, so a crash in between leaves an open row that still names the handle; in the
// other order the item could outlive its open row. If the removal fails or the answer is open, the
// stage is deferred.
core::Result<core::Json, StagingError> Staging::settle(const Receipt& receipt,
                                                       CommitOutcome outcome,
                                                       CredentialStore& store) {
  switch (outcome.kind) {
    case CommitOutcome::Kind::committed:
      OSTREL_TRY_VOID(mark(receipt, "adopted"));
      return std::move(outcome.value);
    case CommitOutcome::Kind::not_committed:
      if (store.remove(receipt.handle)) {
        OSTREL_TRY_VOID(mark(receipt, "reclaimed"));
        return failure("credential_not_committed");
      }
      OSTREL_TRY_VOID(defer(receipt));
      return failure("credential_unavailable");
    case CommitOutcome::Kind::unknown: break;
  }
  OSTREL_TRY_VOID(defer(receipt));
  return failure("outcome_unknown");
}

core::Result<core::Json, StagingError> Staging::save(const std::string& principal,
                                                     const std::string& generation, Secret&& secret,
                                                     const core::Json& input, CommitPort& port) {
  return save_with_store(principal, generation, std::move(secret), input, port, *store_);
}

core::Result<core::Json, StagingError> Staging::save_with_store(
    const std::string& principal, const std::string& generation, Secret&& secret,
    const core::Json& input, CommitPort& port, CredentialStore& store) {
  // Zeroes the caller's buffer whichever way this returns.
  struct Zeroing {
    Secret& secret;
    ~Zeroing() { secret.clear(); }
  } zeroing{secret};

  if (!canonical_uuid(principal) || !canonical_uuid(generation)) return failure("protocol_error");
  if (secret.empty()) return failure("protocol_error");
  if (secret.size() > kMaxStagedSecretBytes) return failure("resource_limit");
  Receipt receipt;
  receipt.stage = OSTREL_TRY(random_id());
  receipt.handle = OSTREL_TRY(random_id());
  receipt.principal = principal;
  receipt.generation = generation;
  const std::uint64_t now = clock_->now_ms();
  if (now > kUint64Max - kStageLifetimeMs) return failure("resource_limit");
  receipt.expires = now + kStageLifetimeMs;

  auto active = claim(receipt.stage);
  if (!active) return failure("command_conflict");
  {
    std::lock_guard lock(journal_mutex_);
    if (receipt.expires > static_cast<std::uint64_t>(kInt64Max)) return failure("resource_limit");
    // Journalled before the store is called: the other way round, a crash between the two would
    // leave a secret under a handle nobody knows.
    auto insert = db_.prepare("INSERT INTO stages VALUES(?1,?2,?3,?4,?5,'pending')");
    if (!insert ||
        !insert->bind_all(receipt.stage, receipt.handle, receipt.principal, receipt.generation,
                          static_cast<std::int64_t>(receipt.expires)) ||
        !insert->run())
      return failure("storage_unavailable");
  }
  step(StagingStep::inserted);

  auto stored = store.store(receipt.handle, secret.view());
  secret.clear();
  if (!stored) {
    // On command_conflict the stage is closed without a remove call, so an item already under that
    // handle is not deleted. Other errors leave open whether the secret was written, so the stage
    // is deferred.
    if (stored.error() == "command_conflict") {
      OSTREL_TRY_VOID(mark(receipt, "reclaimed"));
      return failure("command_conflict");
    }
    OSTREL_TRY_VOID(defer(receipt));
    return std::unexpected(stored.error());
  }
  step(StagingStep::stored);

  // Storing may outlast the five-minute lifetime. The stage is then no longer offered for
  // adoption; a lookup decides how it is settled.
  if (clock_->now_ms() >= receipt.expires) return settle(receipt, port.lookup(receipt), store);
  // Marked before the commit call, so a pending row was not yet offered to the host, while a
  // dispatching one may have been.
  OSTREL_TRY_VOID(mark(receipt, "dispatching"));
  step(StagingStep::dispatching);
  auto outcome = port.commit(receipt, input);
  step(StagingStep::answered);
  // A committed answer is taken as it is. Others are checked with a lookup first, because a
  // refusal makes settle delete the secret.
  if (outcome.kind == CommitOutcome::Kind::committed)
    return settle(receipt, std::move(outcome), store);
  return settle(receipt, port.lookup(receipt), store);
}

core::Result<std::size_t, StagingError> Staging::reconcile_due(const std::string& principal,
                                                               CommitPort& port,
                                                               std::size_t limit) {
  return reconcile_due_with_store(principal, port, limit, *store_);
}

core::Result<std::size_t, StagingError> Staging::reconcile_due_with_store(
    const std::string& principal, CommitPort& port, std::size_t limit, CredentialStore& store) {
  if (!canonical_uuid(principal) || limit < 1 || limit > kMaxReconcileLimit)
    return failure("protocol_error");
  const std::uint64_t now = clock_->now_ms();
  std::vector<Record> records;
  {
    std::lock_guard lock(journal_mutex_);
    // A stage without a retry row counts as due at 0, so rows left by a crash come first. The
    // query also finds stages that a running save has claimed, and those use up places in the
    // limit.
    auto select = db_.prepare(
        "SELECT s.stage,s.handle,s.principal,s.generation,s.expires,s.state FROM stages s LEFT "
        "JOIN stage_retry r ON r.stage=s.stage WHERE s.principal=?1 AND s.state NOT IN "
        "('adopted','reclaimed') AND COALESCE(r.due,0)<=?2 ORDER BY COALESCE(r.due,0),s.stage "
        "LIMIT ?3");
    const auto bounded_now = static_cast<std::int64_t>(std::min<std::uint64_t>(now, kInt64Max));
    if (!select || !select->bind_all(principal, bounded_now, static_cast<std::int64_t>(limit)))
      return failure("storage_unavailable");
    while (true) {
      auto row = select->step();
      if (!row) return failure("storage_unavailable");
      if (!*row) break;
      // One malformed row fails the call before a stage is looked up.
      if (!record_row(*select, records)) return failure("storage_unavailable");
    }
  }
  std::size_t count = 0;
  for (const auto& record : records) {
    auto active = claim(record.receipt.stage);
    // Another caller in this process is driving the stage; it is skipped and not counted.
    if (!active) continue;
    (void)settle(record.receipt, port.lookup(record.receipt), store);
    // Counts the stage even if settle returned an error: an open answer does so, yet the stage was
    // looked up and deferred.
    ++count;
  }
  return count;
}

}  // namespace ostrel::credentials
