#include <QGuiApplication>
#include <cstdio>

#include "meshload_version.h"

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName("LirraMusic");
  std::printf("LirraMusic: Meshload %s\n", meshload_version());
  return 0;
}
