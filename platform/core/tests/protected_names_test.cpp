// The protected-name classes of a path, name by name: the table the
// agent host's copy of the rules (hosts/agent-host/tests/tools.test.mjs)
// is held to as well.
#include "platform/core/protected_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::core {
namespace {

// Empty names are dropped, so a leading, doubled or trailing slash adds nothing: "/home/u/.env"
// gives home, u, .env. The views point into the caller's text, which must outlive the vector.
std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    if (!name.empty()) names.push_back(name);
    // The last name has no slash after it. Going on would add 1 to npos, which wraps to 0: nothing
    // would be removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

TEST(ProtectedNames, APathIsMarkedByEveryNameOnIt) {
  struct Case {
    const char* path;
    bool refused, credential, app_private;
  };
  // Near misses sit beside the names they resemble: ".env" is refused, ".env.production" is a
  // credential, ".envelope.md" is neither. The marks are independent of each other, so the last
  // row carries two.
  const Case cases[] = {
      {"/home/u/notes.md", false, false, false},
      {"/home/u/.ssh/id_ed25519", true, false, false},
      {"/home/u/.env", true, false, false},
      {"/home/u/model-dispatch.sqlite3-wal", true, false, false},
      {"/home/u/.aws/credentials", false, true, false},
      {"/home/u/.aws", false, true, false},
      {"/home/u/.git-credentials", false, true, false},
      {"/home/u/.netrc", false, true, false},
      {"/home/u/.docker/config.json", false, true, false},
      {"/home/u/.kube/config", false, true, false},
      {"/home/u/.env.production", false, true, false},
      {"/home/u/.envelope.md", false, false, false},
      {"/home/u/.local/share/keyrings/login.keyring", false, true, false},
      {"/home/u/.local/share/recently-used.xbel", false, false, false},
      {"/home/u/keyrings/a", false, false, false},
      {"/home/u/.config/gh/hosts.yml", false, true, false},
      {"/home/u/.npmrc", false, true, false},
      {"/home/u/.pypirc", false, true, false},
      {"/v/.ostrel/cross-vault-moves/pending.json", false, false, true},
      {"/v/.ostrel-properties.json", false, false, true},
      {"/v/a.md.ostrel-properties.json", false, false, false},
      {"/v/.ostrel/.aws/x", false, true, true},
  };
  for (const auto& c : cases) {
    const auto marks = marks_of_path(names_of(c.path));
    EXPECT_EQ(marks.refused, c.refused) << c.path;
    EXPECT_EQ(marks.credential, c.credential) << c.path;
    EXPECT_EQ(marks.app_private, c.app_private) << c.path;
  }
  // The last name alone: a folder on the way does not mark it.
  EXPECT_FALSE(marks_of_last(names_of("/home/u/.aws/credentials")).credential);
  // The last name is still judged with the folders before it: "keyrings" counts below
  // .local/share, but not directly under the root.
  EXPECT_TRUE(marks_of_last(names_of("/home/u/.local/share/keyrings")).credential);
  EXPECT_FALSE(marks_of_last(names_of("/keyrings")).credential);
}

}  // namespace
}  // namespace ostrel::core
