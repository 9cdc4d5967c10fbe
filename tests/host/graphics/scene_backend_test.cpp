// Which backend the program asks Qt Quick for: software only on a machine
// without a GPU render node, and never against what the environment set.
#include <gtest/gtest.h>

#include "scene_backend.h"

using host::SceneBackend;
using host::SceneEnvironment;

TEST(SceneBackend, ChosenFromTheEnvironmentAndTheDeviceNodes) {
  struct Row {
    const char* name;
    SceneEnvironment env;
    QStringList devices;
    SceneBackend expected;
  };
  const SceneEnvironment none;
  const Row rows[] = {
      {"no device at all", none, {}, SceneBackend::Software},
      {"a DRM render node", none, {"/dev/dri/card0", "/dev/dri/renderD128"}, SceneBackend::Default},
      {"a second GPU's render node only", none, {"/dev/dri/renderD129"}, SceneBackend::Default},
      {"a display adapter without a render node", none, {"/dev/dri/card0"}, SceneBackend::Software},
      {"the by-path links of /dev/dri", none, {"/dev/dri/by-path"}, SceneBackend::Software},
      {"NVIDIA's proprietary node", none, {"/dev/nvidia0"}, SceneBackend::Default},
      {"NVIDIA's control node alone", none, {"/dev/nvidiactl"}, SceneBackend::Software},
      {"a render node's name elsewhere", none, {"/tmp/dri/renderD128"}, SceneBackend::Software},
      {"QT_QUICK_BACKEND set", {.quickBackendSet = true}, {}, SceneBackend::Default},
      {"QSG_RHI_BACKEND set", {.rhiBackendSet = true}, {}, SceneBackend::Default},
      {"QT_XCB_GL_INTEGRATION set", {.glIntegrationSet = true}, {}, SceneBackend::Default},
      {"the environment set and a GPU",
       {.quickBackendSet = true},
       {"/dev/dri/renderD128"},
       SceneBackend::Default},
  };
  for (const Row& r : rows)
    EXPECT_EQ(host::chooseSceneBackend(r.env, r.devices), r.expected) << r.name;
}

TEST(SceneBackend, AnEmptyVariableCountsAsUnset) {
  qputenv("QT_QUICK_BACKEND", "");
  qunsetenv("QSG_RHI_BACKEND");
  qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
  const SceneEnvironment env = host::sceneEnvironment();
  EXPECT_FALSE(env.quickBackendSet);
  EXPECT_FALSE(env.rhiBackendSet);
  EXPECT_TRUE(env.glIntegrationSet);
  qunsetenv("QT_QUICK_BACKEND");
  qunsetenv("QT_XCB_GL_INTEGRATION");
}
