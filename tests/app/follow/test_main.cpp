// Main of the followed-artists tests: temporary XDG folders, the fakes and
// the preferences of service_env.h, started only when tests run.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"
#include "service_env.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  svc::useXdgRoot(dir.path());
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  return svc::runServiceTests(argc, argv, dir.path());
}
