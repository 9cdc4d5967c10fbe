// One engine of the swarm rig (bench/swarm/swarm.py): starts Meshload through
// its C API on the folder argv[1], trusting the rig's test CA argv[2] (the
// maker and tracker fakes speak HTTPS with a certificate of that CA), with
// uploading on, prints "HOST <loopback origin>" and runs until stdin closes.
// The engine's log goes to stderr: info and above, debug too with a third
// argument "debug".
#include <meshload/zo2d.h>

#include <cstdio>
#include <cstring>

#include "http/tcp/ca_certs.h"

namespace {
void logLine(const char* text) {
  std::fprintf(stderr, "%s\n", text);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: swarm_engine FOLDER CA_FILE [debug]\n");
    return 2;
  }
  const bool debug = argc > 3 && std::strcmp(argv[3], "debug") == 0;
  DI2V_araDidezi(debug ? logLine : nullptr, logLine, nullptr, logLine, logLine);
  p2p::CaCertsStore::setExtraCaFile(argv[2]);
  if (ZO2D_init("swarm-app", "swarm-key", "swarm", argv[1], "", "1.0", "", "", "", "") != 1) {
    std::fprintf(stderr, "swarm_engine: the engine did not start\n");
    return 3;
  }
  // What the host program sets at start: uploading on, run mode 1, a wired
  // network.
  ZO2D_updateFeature(true, 1, 6);
  char host[256];
  if (ZO2D_host(host, sizeof host) <= 0) {
    std::fprintf(stderr, "swarm_engine: the engine has no loopback origin\n");
    ZO2D_destroy();
    return 4;
  }
  std::printf("HOST %s\n", host);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  ZO2D_destroy();
  return 0;
}
