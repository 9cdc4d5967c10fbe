/*
 * Connects the application's crash-reporting method channel to the kit. The handler answers six
 * method names. "initVexo" sets gNimbraEnable from "useNimbra" and, when it is on, starts the kit;
 * the first start also wires a main-thread runner, life-cycle notifications and connectivity into
 * the kit. The other methods reach the kit only while the flag is on and answer false otherwise.
 * Connectivity results become reachability flags through reachabilityFlagsFor, both at a first
 * explicit check and on every change.
 */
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
#include "log/nmb_logger.h"
#include "native_helpers.h"

namespace host {

namespace {

// Switched by every "initVexo"; the kit once started keeps running, but
// nothing reaches it while this is off.
bool gNimbraEnable = false;
// What the first start sets up once: the runner, life-cycle events and
// the connectivity watch.
bool gKitWired = false;

// Runs one connectivity check and hands its result to the kit's reachability. A source already
// destroyed does nothing, and a failed check only logs, leaving the flags as they were.
QCoro::Task<> reportConnectivity(QPointer<toolkit::LinuxConnectivity> source) {
  if (!source) co_return;
  try {
    const QStringList results = co_await source->checkConnectivity();
    crashkit::NMBReachability::sharedReachability().setFlags(reachabilityFlagsFor(results));
  } catch (const std::exception& e) {
    qWarning("crash kit: connectivity unknown: %s", e.what());
  }
}

// A missing key yields the empty string, since an absent entry is an invalid QVariant.
std::string text(const QVariantMap& args, const char* key) {
  return args.value(key).toString().toStdString();
}

// Declared ahead because startKit calls it on the first start.
void wireKit(QObject* context);

// Each enabling initVexo runs the start again; only the wiring is guarded to happen once. The
// version joins version and build number with a dot, so 2.3 and 41 give 2.3.41, and the device id
// is also set as user identifier before the start.
void startKit(QObject* context, const QVariantMap& args) {
  if (!gKitWired) {
    gKitWired = true;
    wireKit(context);
  }
  const QString devId = LRApiUrlManager::devId();
  crashkit::NimbraConfig config;
  config.channel = "appstore";
  config.deviceIdentifier = devId.toStdString();
  config.version =
      (LRApiUrlManager::version() + "." + LRApiUrlManager::buildNumber()).toStdString();
  crashkit::Nimbra::setUserIdentifier(crashkit::NMBValue::text(devId.toStdString()));
  crashkit::Nimbra::startWithAppId(text(args, "appId"), &config);
}

void wireKit(QObject* context) {
  // The emergency path waits on the main thread.
  crashkit::NMBLogicManager::sharedManager().setMainThreadRunner(
      [](const std::function<void()>& task) {
        // With no application, or when already on its thread, the task runs inline, since a
        // blocking queued call into the current thread would deadlock.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread()) {
          task();
          return;
        }
        // Otherwise the caller blocks until the main thread's event loop has run the task.
        QMetaObject::invokeMethod(app, task, Qt::BlockingQueuedConnection);
      });

  // Life-cycle events from the application's state: losing focus is
  // "will resign active" then "entered background", regaining it "will
  // enter foreground" then "became active"; the start is "finished
  // launching", the end "will terminate".
  auto env = crashkit::NMBEnvironmentInfo::sharedInfo();
  // Posted once at wiring, as the start notification.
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
      // The end notification is posted before the bounded wait.
      env->postAppLifeCycleNotification(6);
      // Reports under way get a bounded chance to finish; what is not sent
      // stays on disk for the next run.
      if (!crashkit::NMBLogicManager::sharedManager().waitUntilEmptyFor(std::chrono::seconds(3)))
        qWarning("crash kit: reports still pending at exit are kept for the next run");
    });
  }

  // Parented to context, which deletes it; the handler uses the source itself as receiver, so it
  // stops when the source goes.
  auto* connectivity = new toolkit::LinuxConnectivity(context);
  QObject::connect(
      connectivity, &toolkit::ConnectivitySource::connectivityChanged, connectivity,
      [](const QStringList& results) {
        crashkit::NMBReachability::sharedReachability().setFlags(reachabilityFlagsFor(results));
      });
  // The changed signal covers later changes; this check sets the flags from the current state. The
  // coroutine is not awaited, so wiring returns at once.
  reportConnectivity(connectivity);
}

}  // namespace

// Empty results or exactly one "none" mean unreachable (0); anything else, such as ["wifi"] or
// ["none", "wifi"], gives kReachable.
uint32_t reachabilityFlagsFor(const QStringList& results) {
  const bool none = results.isEmpty() || (results.size() == 1 && results[0] == "none");
  return none ? 0u : uint32_t(crashkit::NMBReachability::kReachable);
}

void registerCrashReportChannel(QObject* context) {
  toolkit::MethodChannel("velmo_vexo")
      .setMethodCallHandler(context, [context](const toolkit::MethodCall& call,
                                               toolkit::MethodReply reply) {
        const QVariantMap args = call.arguments.toMap();
        static const QStringList kMethods = {"initVexo",   "postCatchedException", "setUserId",
                                             "setUserTag", "putUserData",          "log"};
        // Unknown names are refused before the enable check, so they answer notImplemented even
        // while the kit is off.
        if (!kMethods.contains(call.method)) {
          reply.notImplemented();
          return;
        }
        if (call.method == QLatin1String("initVexo")) {
          // Every initVexo overwrites the flag; turning it off only stops forwarding, and a kit
          // already started keeps running.
          gNimbraEnable = args.value("useNimbra").toBool();
          if (gNimbraEnable) startKit(context, args);
          reply.success(gNimbraEnable);
          return;
        }
        // While off, each known method answers false and does nothing.
        if (!gNimbraEnable) {
          reply.success(false);
          return;
        }
        if (call.method == QLatin1String("postCatchedException")) {
          // The detail becomes a one-entry stack, and each crash_data entry becomes a text-to-text
          // pair with its value converted by toString.
          crashkit::NMBValue::List stack;
          stack.push_back(crashkit::NMBValue::text(text(args, "crash_detail")));
          crashkit::NMBValue::Map data;
          const QVariantMap extra = args.value("crash_data").toMap();
          for (auto it = extra.begin(); it != extra.end(); ++it)
            crashkit::NMBValue::put(data, crashkit::NMBValue::text(it.key().toStdString()),
                                    crashkit::NMBValue::text(it.value().toString().toStdString()));
          // The report is sent with category 5; a refusal only logs, and the reply below still
          // says true.
          if (!crashkit::Nimbra::reportExceptionWithCategory(
                  5, crashkit::NMBValue::text(text(args, "crash_message")), "",
                  crashkit::NMBValue::list(std::move(stack)),
                  crashkit::NMBValue::map(std::move(data)), false))
            qWarning("crash kit: the caught exception was not taken (the kit says why)");
        } else if (call.method == QLatin1String("setUserId")) {
          crashkit::Nimbra::setUserValue(text(args, "userId"), "userId");
        } else if (call.method == QLatin1String("setUserTag")) {
          crashkit::Nimbra::setUserValue(text(args, "userTag"), "userTag");
        } else if (call.method == QLatin1String("putUserData")) {
          const std::string key = text(args, "key");
          const std::string value = text(args, "value");
          // Unlike userId and userTag, an entry with an empty key or an empty value is dropped.
          if (!key.empty() && !value.empty()) crashkit::Nimbra::setUserValue(value, key);
        } else if (call.method == QLatin1String("log")) {
          // The App's level is part of the text; the kit's level is 3.
          crashkit::NimbraLog::levelTagLog(3, text(args, "tag"), "level==%s==log==%s\n",
                                           text(args, "level").c_str(), text(args, "log").c_str());
        }
        // Reached by every forwarded method, including a refused exception report.
        reply.success(true);
      });
}

}  // namespace host
