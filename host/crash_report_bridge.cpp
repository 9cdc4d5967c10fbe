#include "crash_report_bridge.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>

#include "channels/channel_registry.h"
#include "device/connectivity.h"
#include "entry/nimbra.h"
#include "env/nmb_environment_info.h"
#include "jobs/nmb_logic.h"
#include "native_helpers.h"

namespace host {

namespace {

bool gKitStarted = false;

QCoro::Task<> reportConnectivity(QPointer<toolkit::LinuxConnectivity> source) {
  if (!source) co_return;
  try {
    const QStringList results = co_await source->checkConnectivity();
    crashkit::NMBReachability::sharedReachability().setFlags(reachabilityFlagsFor(results));
  } catch (const std::exception& e) {
    qWarning("crash kit: connectivity unknown: %s", e.what());
  }
}

void startKit(QObject* context, const QVariantMap& args) {
  // The emergency path waits on the main thread.
  crashkit::NMBLogicManager::sharedManager().setMainThreadRunner(
      [](const std::function<void()>& task) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread()) {
          task();
          return;
        }
        QMetaObject::invokeMethod(app, task, Qt::BlockingQueuedConnection);
      });
  const QString devId = LRApiUrlManager::devId();
  crashkit::NimbraConfig config;
  config.channel = "appstore";
  config.deviceIdentifier = devId.toStdString();
  config.version =
      (LRApiUrlManager::version() + "." + LRApiUrlManager::buildNumber()).toStdString();
  crashkit::Nimbra::setUserIdentifier(crashkit::NMBValue::text(devId.toStdString()));
  crashkit::Nimbra::startWithAppId(args.value("appId").toString().toStdString(), &config);

  // Life-cycle events from the application's state: losing focus is
  // "will resign active" then "entered background", regaining it "will
  // enter foreground" then "became active"; the start is "finished
  // launching", the end "will terminate".
  auto env = crashkit::NMBEnvironmentInfo::sharedInfo();
  env->postAppLifeCycleNotification(3);
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(gui, &QGuiApplication::applicationStateChanged, context,
                     [env, active = gui->applicationState() ==
                                    Qt::ApplicationActive](Qt::ApplicationState state) mutable {
                       const bool nowActive = state == Qt::ApplicationActive;
                       if (nowActive == active) return;
                       active = nowActive;
                       env->postAppLifeCycleNotification(nowActive ? 2 : 5);
                       env->postAppLifeCycleNotification(nowActive ? 4 : 1);
                     });
    QObject::connect(gui, &QCoreApplication::aboutToQuit, context, [env] {
      env->postAppLifeCycleNotification(6);
      // Reports under way get a bounded chance to finish; what is not sent
      // stays on disk for the next run.
      if (!crashkit::NMBLogicManager::sharedManager().waitUntilEmptyFor(std::chrono::seconds(3)))
        qWarning("crash kit: reports still pending at exit are kept for the next run");
    });
  }

  auto* connectivity = new toolkit::LinuxConnectivity(context);
  QObject::connect(
      connectivity, &toolkit::ConnectivitySource::connectivityChanged, connectivity,
      [](const QStringList& results) {
        crashkit::NMBReachability::sharedReachability().setFlags(reachabilityFlagsFor(results));
      });
  reportConnectivity(connectivity);
}

}  // namespace

uint32_t reachabilityFlagsFor(const QStringList& results) {
  const bool none = results.isEmpty() || (results.size() == 1 && results[0] == "none");
  return none ? 0u : uint32_t(crashkit::NMBReachability::kReachable);
}

void registerCrashReportChannel(QObject* context) {
  toolkit::MethodChannel("velmo_vexo")
      .setMethodCallHandler(context, [context](const toolkit::MethodCall& call,
                                               toolkit::MethodReply reply) {
        const QVariantMap args = call.arguments.toMap();
        if (call.method == QLatin1String("initVexo")) {
          if (!args.value("useNimbra").toBool()) {
            reply.success(false);
            return;
          }
          if (!gKitStarted) {
            gKitStarted = true;
            startKit(context, args);
          }
          reply.success(true);
        } else if (call.method == QLatin1String("postCatchedException")) {
          if (!gKitStarted) {
            reply.success(false);
            return;
          }
          crashkit::NMBValue::List stack;
          stack.push_back(
              crashkit::NMBValue::text(args.value("crash_detail").toString().toStdString()));
          crashkit::NMBValue::Map data;
          const QVariantMap extra = args.value("data").toMap();
          for (auto it = extra.begin(); it != extra.end(); ++it)
            crashkit::NMBValue::put(data, crashkit::NMBValue::text(it.key().toStdString()),
                                    crashkit::NMBValue::text(it.value().toString().toStdString()));
          const bool taken = crashkit::Nimbra::reportExceptionWithCategory(
              5, crashkit::NMBValue::text(args.value("crash_message").toString().toStdString()), "",
              crashkit::NMBValue::list(std::move(stack)), crashkit::NMBValue::map(std::move(data)),
              false);
          reply.success(taken);
        } else {
          reply.notImplemented();
        }
      });
}

}  // namespace host
