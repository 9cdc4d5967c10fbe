// Main of the settings screen tests: a GUI application (views, the home body
// item and the desktop-lyric window in this process), temporary XDG folders
// and the fakes of service_env.h.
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
