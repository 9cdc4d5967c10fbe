// LirraMusic: creates the application and the main window's engine instance,
// registers the native channel ends and runs the App module's entry point.
//
// Options of the program itself (removed before the App sees the arguments):
//   --quit-after=<ms>   quit after that many milliseconds (smoke tests)

#include <malloc.h>
#include <unistd.h>
#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crash/nmb_crash_courier.h"
#include "engine/engine_instance.h"
#include "log/lr_log.h"
#include "log/nmb_console_log.h"
#include "lr_download_plugin.h"
#include "main/app_main.h"
#include "media/mpv_library.h"
#include "meshload_version.h"
#include "native_channels.h"
#include "native_helpers.h"
#include "scene_backend.h"
#include "single_instance.h"
#include "web/web_view_window.h"

namespace {

// The home window's first frame: logged with the time since main began; a
// few seconds later the player's library loads in the background (the first
// play need not wait for it, the start-up does not share the machine with
// it), and then the heap's free pages go back to the system. Start-up
// (QML compilation, the first catalogue pages, picture decoding) frees most
// of what it allocates, but malloc keeps the freed pages of every thread's
// arena resident until told otherwise; an idle player holds only what it
// uses.
void watchFirstFrame(QQuickWindow* window, const QElapsedTimer& sinceStart) {
  // frameSwapped comes from the render thread: frames swapped before the
  // first queued call ran find the flag set.
  auto seen = std::make_shared<bool>(false);
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [seen, connection, sinceStart] {
        if (*seen) return;
        *seen = true;
        std::printf("LirraMusic: first frame after %lld ms\n",
                    static_cast<long long>(sinceStart.elapsed()));
        std::fflush(stdout);
        QTimer::singleShot(3000, [] { toolkit::MpvLibrary::preload(); });
        QTimer::singleShot(5000, [] { malloc_trim(0); });
        QObject::disconnect(*connection);
      },
      Qt::QueuedConnection);
}

// Memory that an idle player does not need, set before anything else runs;
// what the user's environment sets wins.
void limitIdleMemory() {
  // malloc gives every thread that allocates an arena of its own, up to
  // eight per core; with Meshload's, Qt's and mpv's fifty-odd threads each
  // arena keeps its own free pages and its own fragments. Two are enough
  // for a player (each thread's small-block cache stays its own).
  const QByteArray tunables = qgetenv("GLIBC_TUNABLES");
  if (qEnvironmentVariableIsEmpty("MALLOC_ARENA_MAX") && !tunables.contains("arena_max"))
    if (mallopt(M_ARENA_MAX, 2) != 1)
      std::fprintf(stderr, "LirraMusic: mallopt(M_ARENA_MAX) failed\n");
  // Qt Quick packs small pictures (icons) into one shared texture of the
  // window's size rounded up to powers of two: 2048x1024 for the home
  // window, 8 MiB allocated whole however few icons it holds. It is 512x512
  // (1 MiB) here; a picture that does not fit gets a texture of its own, as
  // larger ones do anyway.
  if (!qEnvironmentVariableIsSet("QSG_ATLAS_WIDTH") &&
      !qEnvironmentVariableIsSet("QSG_ATLAS_HEIGHT")) {
    qputenv("QSG_ATLAS_WIDTH", "512");
    qputenv("QSG_ATLAS_HEIGHT", "512");
  }
}

// Qt Quick draws on a render thread of its own per window, unless told
// otherwise. With software OpenGL (Mesa's llvmpipe or softpipe, as on a
// machine without a GPU driver or under Xvfb) that thread has no GPU to work
// beside: the frame is drawn on the processor either way, by the driver's own
// threads. What it does add is a second set of font engines (Qt keeps them
// per thread: the render thread's rasterise the glyphs, with the font files
// mapped once more) and the driver's allocations in a second heap, about
// 10 MB. There the windows are drawn on the GUI thread ("basic"); a GPU
// keeps the render thread. The environment's QSG_RENDER_LOOP wins.
void chooseRenderLoop() {
  if (qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) return;
  QOpenGLContext* share = QOpenGLContext::globalShareContext();
  // No OpenGL at all (the offscreen platform): Qt has no choice to make.
  if (!share || !share->isValid()) return;
  QOffscreenSurface surface;
  surface.setFormat(share->format());
  surface.create();
  if (!share->makeCurrent(&surface)) {
    std::fprintf(stderr,
                 "LirraMusic: the OpenGL renderer is not known; Qt chooses the render loop\n");
    return;
  }
  const auto* name = share->functions()->glGetString(GL_RENDERER);
  const QByteArray renderer = name ? QByteArray(reinterpret_cast<const char*>(name)) : QByteArray();
  share->doneCurrent();
  if (renderer.contains("llvmpipe") || renderer.contains("softpipe")) {
    qputenv("QSG_RENDER_LOOP", "basic");
    std::printf("LirraMusic: software OpenGL (%s): windows are drawn on the GUI thread\n",
                renderer.constData());
  }
}

// No GPU: the windows draw with Qt Quick's software renderer, and Qt's xcb
// platform gets no OpenGL integration at all (it would load Mesa for the
// shared context that AA_ShareOpenGLContexts makes). Before the application
// exists. Returns whether it did.
bool chooseSoftwareScene() {
  if (host::chooseSceneBackend(host::sceneEnvironment(), host::gpuDeviceNodes()) !=
      host::SceneBackend::Software)
    return false;
  qputenv("QT_XCB_GL_INTEGRATION", "none");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  std::printf("LirraMusic: no GPU device: windows are drawn by Qt Quick's software renderer\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Started by the crash kit's handler on a crash record of a run that is
  // dying: send it and end (no window, no engine).
  if (argc == 3 && std::strcmp(argv[1], crashkit::NMBCrashCourier::kFlag) == 0)
    return crashkit::NMBCrashCourier::courierMain(argc, argv);
  limitIdleMemory();
  QElapsedTimer sinceStart;
  sinceStart.start();
  // A crash of this run is sent at once by this program in courier mode.
  {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) crashkit::NMBCrashCourier::registerProgram(std::string(self, size_t(n)));
  }
  // The crash kit's console trail: standard error passes through a pipe
  // whose recent lines the kit keeps for crash reports, beside the App's
  // log lines of this run. Everything still reaches the original stderr.
  crashkit::NMBConsoleCapture::install();
  crashkit::NMBConsoleLog::setAppLogFileSource([] { return LRLog::logFilePath().toStdString(); });
  // The web-page window (Qt WebEngine) shares its GL contexts with the
  // Quick windows; this must be set before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  const bool softwareScene = chooseSoftwareScene();
  // The feedback service's own scheme, which its pages navigate to.
  toolkit::WebViewWindow::registerReportedSchemes({QStringLiteral("ovlet")});
  // Chromium's sandbox refuses to run as root: only then is it switched
  // off (containers and CI run as root; a user's session never does).
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // A QApplication: the tray icon's menu and the web-page window are widgets.
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName("LirraMusic");
  QGuiApplication::setOrganizationDomain("lirra.music");
  // The application stays alive when its last window closes; the home
  // window's exit sequence ends it.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  QGuiApplication::setApplicationVersion(QString::fromLatin1(host::version()));

  QStringList args = QGuiApplication::arguments().mid(1);
  qint64 quitAfter = -1;
  for (auto it = args.begin(); it != args.end();) {
    if (it->startsWith(QLatin1String("--quit-after="))) {
      quitAfter = it->mid(13).toLongLong();
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  // One program per user: a second launch shows the first one's windows
  // and ends.
  host::SingleInstance single;
  if (single.notifyRunningOrListen()) {
    std::printf("LirraMusic: already running; its windows are shown\n");
    return 0;
  }
  QObject::connect(&single, &host::SingleInstance::reopenRequested, &app, [] {
    std::printf("LirraMusic: reopen, %d window(s) shown\n", host::showWindowsForReopen());
    std::fflush(stdout);
  });
  std::printf("LirraMusic: Meshload %s\n", meshload_version());
  std::fflush(stdout);

  // The software renderer draws on the GUI thread already.
  if (!softwareScene) chooseRenderLoop();
  QObject channels;
  host::registerNativeChannels(&channels);
  toolkit::EngineHost::setEntryPoint(
      [](toolkit::EngineInstance& instance, const QStringList& a) { appMain(instance, a); });
  if (toolkit::EngineInstance* home = toolkit::EngineHost::createInstance(args))
    if (QQuickWindow* w = home->window()) watchFirstFrame(w, sinceStart);

  if (quitAfter >= 0) QTimer::singleShot(quitAfter, &app, &QCoreApplication::quit);
  const int rc = app.exec();
  // Web pages go before their profiles, and both before the engines.
  toolkit::WebViewWindow::shutdown();
  toolkit::EngineHost::destroyAll();
  // Meshload's threads end before the process does.
  host::LRZo2dManager::shareInstance().shutdown();
  return rc;
}
