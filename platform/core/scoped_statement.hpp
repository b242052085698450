#pragma once
// A cached statement with its parameters bound, reset (and its bindings
// cleared) when the holder goes, so no read stays open across the next
// statement or a commit. Each store maps the SqliteError to its own failure
// value; the statement plumbing itself lives only here.
#include <string_view>
#include <utility>

#include "platform/core/result.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::core {

class ScopedStatement {
 public:
  explicit ScopedStatement(Statement* stmt) : stmt_(stmt) {}
  ScopedStatement(ScopedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  ScopedStatement& operator=(ScopedStatement&&) = delete;
  ScopedStatement(const ScopedStatement&) = delete;
  ScopedStatement& operator=(const ScopedStatement&) = delete;
  ~ScopedStatement() {
    if (stmt_) stmt_->reset();
  }
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }
  Statement* get() const { return stmt_; }

 private:
  Statement* stmt_;
};

// `sql` prepared once per connection, every argument bound in order from ?1.
template <class... Args>
Result<ScopedStatement, SqliteError> bind_cached(Database& db, std::string_view sql,
                                                 const Args&... args) {
  auto stmt = db.cached(sql);
  if (!stmt) return fail(std::move(stmt).error());
  ScopedStatement scoped(*stmt);
  auto bound = scoped->bind_all(args...);
  if (!bound) return fail(std::move(bound).error());
  return scoped;
}

// Runs a statement that returns no rows.
template <class... Args>
Status<SqliteError> run_cached(Database& db, std::string_view sql, const Args&... args) {
  auto scoped = bind_cached(db, sql, args...);
  if (!scoped) return fail(std::move(scoped).error());
  return (*scoped)->run();
}

}  // namespace ostrel::core
