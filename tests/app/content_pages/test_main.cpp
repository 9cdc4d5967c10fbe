// Main of the content page tests: temporary XDG folders, the fakes and the
// preferences of service_env.h, started only when tests run. The tests' clock
// starts at 23:06:40 local time in Asia/Shanghai (the day changes an hour
// later), also when the program runs outside CTest.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <ctime>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"
#include "service_env.h"

int main(int argc, char** argv) {
  qputenv("TZ", "Asia/Shanghai");
  tzset();
  QTemporaryDir dir;
  svc::useXdgRoot(dir.path());
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  return svc::runServiceTests(argc, argv, dir.path());
}
