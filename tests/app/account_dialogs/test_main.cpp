// Main of the account dialog tests: a GUI application (the views and the
// home body item), temporary XDG folders and the fakes of service_env.h.
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"
#include "service_env.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  svc::useXdgRoot(dir.path());
  QGuiApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  return svc::runServiceTests(argc, argv, dir.path());
}
