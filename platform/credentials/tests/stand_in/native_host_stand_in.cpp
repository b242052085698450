// The native host's entry reduced to its credential mode: the single
// argument "--credential-stdio" hands standard input and output to the pipe.
#include <cstring>

#include "platform/credentials/private_pipe.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--credential-stdio") == 0) {
    return ostrel::credentials::run_credential_stdio(0, 1);
  }
  return 2;
}
