/* The engine for bench/vod_bench.py: starts Meshload through its C API on
 * the folder argv[1], prints "HOST <loopback origin>" and runs until its
 * stdin closes. */
#include <meshload/zo2d.h>
#include <stdio.h>

int main(int argc, char** argv) {
  char host[256];
  if (argc < 2) return 2;
  if (ZO2D_init("bench-app", "bench-key", "bench", argv[1], "", "1.0", "", "", "", "") != 1)
    return 3;
  if (ZO2D_host(host, sizeof host) <= 0) return 4;
  printf("HOST %s\n", host);
  fflush(stdout);
  while (getchar() != EOF) {
  }
  ZO2D_destroy();
  return 0;
}
