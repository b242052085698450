// The floor of one headless call, for headless_call_bench.py (built by it,
// not by the benchmark binary, whose sources are the *.cpp here): a program
// that reads a line from standard input, parses it with the same JSON
// library, does the same store work through the libraries' own C APIs and
// writes the reply line in one write. It answers two commands:
//   knowledge_list_recent_vaults  the registry's SELECT (prepared once) on
//                                 the program's own registry file, and a stat
//                                 of each root, as the program's reply has
//   knowledge_vault_read          {"relPath": …} under the vault root: open,
//                                 fstat, read, close, SHA-256, the reply's
//                                 members (the program finds the path from
//                                 the note's identity; the floor is told it)
//   floor <registry.sqlite3> <vault root>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "floor_lines.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string hex(const unsigned char* bytes, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

Json list_recent(sqlite3_stmt* select) {
  Json out = Json::array();
  while (sqlite3_step(select) == SQLITE_ROW) {
    const auto text = [&](int column) {
      const auto* value = sqlite3_column_text(select, column);
      return std::string(value ? reinterpret_cast<const char*>(value) : "");
    };
    const std::string root = text(1);
    struct stat st {};
    const bool there = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back(Json{{"recentId", text(0)},
                       {"displayName", text(2)},
                       {"displayLocation", root},
                       {"availability", there ? "ok" : "missing"},
                       {"lastOpenedAt", sqlite3_column_int64(select, 3)},
                       {"home", sqlite3_column_int(select, 4) != 0}});
  }
  sqlite3_reset(select);
  return out;
}

Json read_note(const std::string& vault, const std::string& rel, std::string& error) {
  const std::string path = vault + "/" + rel;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    error = "not-found";
    return nullptr;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::read(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(at);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  const long long modified =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  const std::string hint = std::to_string(modified) + ":" + std::to_string(text.size());
  return Json{{"relPath", rel},          {"text", text},
              {"byteSize", text.size()}, {"modifiedMs", modified},
              {"revisionHint", hint},    {"hash", "sha256:" + hex(digest, size)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor <registry.sqlite3> <vault root>\n");
    return 2;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT recent_id,absolute_root,display_name,last_opened_at,home FROM "
                         "vault_entry WHERE recent_id NOT IN (SELECT recent_id FROM preset_vault "
                         "WHERE hidden=1) ORDER BY home DESC,last_opened_at DESC",
                         -1, &select, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const std::string vault = argv[2];
  ostrel::floors::serve_lines([&](const std::string& line) -> std::string {
    const Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return {};
    const std::string command = request.value("command", "");
    Json reply{{"id", request["id"]}};
    if (command == "knowledge_list_recent_vaults") {
      reply["ok"] = list_recent(select);
    } else if (command == "knowledge_vault_read") {
      std::string error;
      Json note = read_note(vault, request["args"].value("relPath", ""), error);
      if (error.empty()) {
        reply["ok"] = std::move(note);
      } else {
        reply["error"] = error;
      }
    } else {
      reply["error"] = "Command " + command + " not found";
    }
    return reply.dump() + "\n";
  });
  sqlite3_finalize(select);
  sqlite3_close(db);
  return 0;
}
