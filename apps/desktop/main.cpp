#include <string>
#include <vector>

#include "apps/desktop/app/run.hpp"

int main(int argc, char** argv) {
  return ostrel::desktop::run(std::vector<std::string>(argv, argv + argc));
}
