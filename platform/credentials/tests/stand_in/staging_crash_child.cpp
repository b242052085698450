// Stages one secret through the real native store and kills itself with
// SIGKILL at the named step, so the crash tests can reopen the journal the
// way a restarted desktop would.
//   staging_crash_child JOURNAL STEP NATIVE_HOST PRINCIPAL GENERATION SECRET
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/credentials/credential_service.hpp"

namespace {

using ostrel::credentials::StagingStep;

const char* step_name(StagingStep step) {
  switch (step) {
    case StagingStep::inserted: return "inserted";
    case StagingStep::stored: return "stored";
    case StagingStep::dispatching: return "dispatching";
    case StagingStep::answered: return "answered";
  }
  return "";
}

// A host that never gives a definite answer.
class SilentHost final : public ostrel::credentials::CommitPort {
 public:
  ostrel::credentials::CommitOutcome commit(const ostrel::credentials::Receipt&,
                                            const ostrel::core::Json&) override {
    return ostrel::credentials::CommitOutcome::unknown();
  }
  ostrel::credentials::CommitOutcome lookup(const ostrel::credentials::Receipt&) override {
    return ostrel::credentials::CommitOutcome::unknown();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string stop = argv[2];
  auto credentials = ostrel::credentials::Credentials::open(argv[1], argv[4], argv[5], argv[3]);
  if (!credentials) {
    std::fputs(credentials.error().c_str(), stdout);
    return 3;
  }
  (*credentials)->staging().set_step_hook([&stop](StagingStep step) {
    if (stop == step_name(step)) std::raise(SIGKILL);
  });
  SilentHost host;
  auto result = (*credentials)
                    ->staging()
                    .save(argv[4], argv[5], ostrel::credentials::Secret(argv[6]),
                          ostrel::core::Json::object(), host);
  std::fputs(result ? "saved" : result.error().c_str(), stdout);
  return 0;
}
