// The start-up floor: a program linked against the same shared libraries as
// ostrel-desktop (bench.py links it so) that answers one line of standard
// input and exits, so the loader's share of a start is measured apart.
#include <stdio.h>

int main(void) {
  char line[4096];
  if (!fgets(line, sizeof line, stdin)) return 1;
  fputs("{\"id\":\"1\",\"ok\":[]}\n", stdout);
  return 0;
}
