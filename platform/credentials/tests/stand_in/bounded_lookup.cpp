// One Secret Service lookup with a short call limit, for the test that the
// limit holds against a bus that never answers. Prints "found", "absent" or
// "failed" and exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/credentials/secret_service_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const ostrel::credentials::SecretServiceStore store{
      std::chrono::milliseconds(std::atoi(argv[1]))};
  const auto read = store.read({"com.ostrel.test.bounded", "0f8fad5b-d9cb-469f-a165-70867728950e"});
  std::puts(!read ? "failed" : read->has_value() ? "found" : "absent");
  return 0;
}
