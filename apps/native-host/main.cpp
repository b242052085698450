#include <unistd.h>

#include "apps/native-host/entry.hpp"

int main(int argc, char** argv) {
  int status = ostrel::native_host::main(argc, argv);
  // Worker threads are detached and may still be running: end the process
  // without running static destructors under them.
  _exit(status);
}
