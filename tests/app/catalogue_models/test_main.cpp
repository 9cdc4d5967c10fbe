// GoogleTest main with a QCoreApplication, for the coroutine cases.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
