#pragma once

// Which scene-graph backend the windows draw with, chosen before the
// application exists.
//
// Without a GPU, Qt Quick's OpenGL path runs on Mesa's software rasteriser
// (llvmpipe): libLLVM and the driver's heap stay resident (about 90 MB of an
// idle player) for frames the processor draws anyway. There Qt Quick's own
// software renderer draws the same views with a fraction of that. A machine
// counts as having a GPU when it has a DRM render node (/dev/dri/renderD*) or
// NVIDIA's proprietary node (/dev/nvidia0): a KMS-only card node
// (/dev/dri/card*, as virtual machines' display adapters give) renders
// nothing. Asking OpenGL instead would load the very driver this avoids.
// Whoever sets QT_QUICK_BACKEND, QSG_RHI_BACKEND or QT_XCB_GL_INTEGRATION
// chose already, and that choice is kept.

#include <QString>
#include <QStringList>

namespace host {

enum class SceneBackend {
  Default,  // Qt's own choice: OpenGL, or what the environment asks for
  Software,
};

struct SceneEnvironment {
  bool quickBackendSet = false;   // QT_QUICK_BACKEND
  bool rhiBackendSet = false;     // QSG_RHI_BACKEND
  bool glIntegrationSet = false;  // QT_XCB_GL_INTEGRATION
};

// devices: absolute paths of the device nodes present (those gpuDeviceNodes()
// lists).
SceneBackend chooseSceneBackend(const SceneEnvironment& env, const QStringList& devices);

// The environment of this process (a variable set to an empty value counts
// as unset, as Qt reads them).
SceneEnvironment sceneEnvironment();

// The entries of /dev/dri and /dev/nvidia0 when present; an unreadable /dev/dri
// (absent on most machines without a GPU) is an empty list.
QStringList gpuDeviceNodes();

}  // namespace host
