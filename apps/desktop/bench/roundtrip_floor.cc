// The floor of a command's round trip, for the structure rows of
// bench/vault_files/bench.py (built by it): a program that reads a request
// line from standard input, parses it with the same JSON library the
// program uses, and writes a reply of the same size in one write, encoded
// from a value by that library: nothing more. The reply is the program's
// own reply to the same request, handed over beforehand, untimed, on a line
// of its own:
//   {"nextReply": <the program's reply line as a JSON object>}   -> {}
//   <the request line>   -> the held reply, its "id" the request's
//   roundtrip_floor
#include <nlohmann/json.hpp>
#include <string>

#include "floor_lines.hpp"

int main() {
  using Json = nlohmann::ordered_json;
  Json held = Json::object();
  ostrel::floors::serve_lines([&](const std::string& line) -> std::string {
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object())
      return "{\"id\":null,\"error\":\"invalid input line\"}\n";
    if (auto next = request.find("nextReply"); next != request.end()) {
      held = std::move(*next);
      return "{}\n";
    }
    held["id"] = request["id"];
    return held.dump() + "\n";
  });
  return 0;
}
