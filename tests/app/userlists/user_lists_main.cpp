// Main of the user-list tests against the music service fake: temporary
// XDG folders and the fakes of the service tests.
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../service/service_env.h"
#include "main/installed_hooks.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  svc::useXdgRoot(dir.path());
  // Toasts need the home window's body item: a GUI application.
  QGuiApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  return svc::runServiceTests(argc, argv, dir.path());
}
