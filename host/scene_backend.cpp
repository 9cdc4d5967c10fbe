/*
 * Decides between Qt's default scene backend and its software renderer, from the environment flags
 * and the device nodes, and gathers both from the running process.
 */
#include "scene_backend.h"

#include <filesystem>
#include <system_error>

namespace host {

SceneBackend chooseSceneBackend(const SceneEnvironment& env, const QStringList& devices) {
  // Any one of these variables keeps Qt's choice before the devices are examined.
  if (env.quickBackendSet || env.rhiBackendSet || env.glIntegrationSet)
    return SceneBackend::Default;
  for (const QString& device : devices) {
    if (device == QLatin1String("/dev/nvidia0")) return SceneBackend::Default;
    // Only render nodes count, so a list holding just /dev/dri/card0 leads to Software.
    if (device.startsWith(QLatin1String("/dev/dri/renderD"))) return SceneBackend::Default;
  }
  return SceneBackend::Software;
}

SceneEnvironment sceneEnvironment() {
  return {.quickBackendSet = !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"),
          .rhiBackendSet = !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"),
          .glIntegrationSet = !qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")};
}

QStringList gpuDeviceNodes() {
  namespace fs = std::filesystem;
  QStringList nodes;
  std::error_code ec;
  // The error_code overloads stop on failure without throwing; entries gathered before the error
  // are kept.
  for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    nodes << QString::fromStdString(it->path().string());
  if (fs::exists("/dev/nvidia0", ec)) nodes << QStringLiteral("/dev/nvidia0");
  return nodes;
}

}  // namespace host
