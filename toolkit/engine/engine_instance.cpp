#include "engine/engine_instance.h"

#include <QDebug>
#include <QMap>
#include <QQmlComponent>
#include <QQmlContext>

namespace toolkit {

namespace {

EngineHost::EntryPoint& entryPoint() {
  static EngineHost::EntryPoint e;
  return e;
}

QMap<int, QPointer<EngineInstance>>& instances() {
  static QMap<int, QPointer<EngineInstance>> m;
  return m;
}

int nextFreeId() {
  int id = 0;
  while (instances().contains(id) && instances().value(id)) ++id;
  return id;
}

}  // namespace

bool EngineInstance::isPictureFailure(const QQmlError& warning) {
  // Qt Quick's picture types report as "QML <type>: <error>", the type by
  // its QML name or by its class's.
  static const QStringList kPrefixes{
      QStringLiteral("QML Image: "),         QStringLiteral("QML QQuickImage: "),
      QStringLiteral("QML AnimatedImage: "), QStringLiteral("QML QQuickAnimatedImage: "),
      QStringLiteral("QML BorderImage: "),   QStringLiteral("QML QQuickBorderImage: ")};
  const QString text = warning.description();
  for (const QString& prefix : kPrefixes)
    if (text.startsWith(prefix)) return true;
  return false;
}

EngineInstance::EngineInstance(int windowId, QStringList arguments, QObject* parent)
    : QObject(parent),
      m_windowId(windowId),
      m_arguments(std::move(arguments)),
      m_engine(std::make_unique<QQmlEngine>()),
      m_window(std::make_unique<QQuickWindow>()) {
  // The engine prints every warning once; a picture's failure goes no
  // further.
  connect(m_engine.get(), &QQmlEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
    QStringList texts;
    for (const QQmlError& w : warnings)
      if (!isPictureFailure(w)) texts << w.toString();
    if (texts.isEmpty()) return;
    m_errors << texts;
    emit qmlErrors(texts);
  });
  connect(m_window.get(), &QQuickWindow::widthChanged, this, [this] {
    if (m_root) m_root->setWidth(m_window->width());
  });
  connect(m_window.get(), &QQuickWindow::heightChanged, this, [this] {
    if (m_root) m_root->setHeight(m_window->height());
  });
}

EngineInstance::~EngineInstance() {
  delete m_root.data();
  m_window.reset();
  m_engine.reset();
}

QQuickItem* EngineInstance::loadRoot(const QUrl& url, const QVariantMap& initialProperties) {
  QQmlComponent component(m_engine.get(), url);
  QObject* obj = component.createWithInitialProperties(initialProperties, m_engine->rootContext());
  auto* item = qobject_cast<QQuickItem*>(obj);
  if (!item) {
    for (const QQmlError& e : component.errors()) m_errors << e.toString();
    delete obj;
    emit qmlErrors(m_errors);
    return nullptr;
  }
  delete m_root.data();
  m_root = item;
  item->setParentItem(m_window->contentItem());
  item->setSize(m_window->size());
  return item;
}

void EngineInstance::show() {
  m_window->show();
}

void EngineInstance::hide() {
  m_window->hide();
}

void EngineInstance::close() {
  m_window->close();
}

void EngineHost::setEntryPoint(EntryPoint entry) {
  entryPoint() = std::move(entry);
}

EngineInstance* EngineHost::createInstance(const QStringList& arguments) {
  int id = nextFreeId();
  if (arguments.size() >= 2 && arguments.first() == QLatin1String("multi_window")) {
    bool ok = false;
    const int wanted = arguments.at(1).toInt(&ok);
    if (ok && !instances().value(wanted)) id = wanted;
  }
  auto* inst = new EngineInstance(id, arguments);
  instances().insert(id, inst);
  if (entryPoint()) entryPoint()(*inst, arguments);
  return inst;
}

EngineInstance* EngineHost::createWindow(const QString& settingsJson) {
  const int id = nextFreeId();
  EngineInstance* inst =
      createInstance({QStringLiteral("multi_window"), QString::number(id), settingsJson});
  // Its window keeps its own visibility when the application is reopened.
  if (inst && inst->window()) inst->window()->setProperty(kIgnoreOnReopenProperty, true);
  return inst;
}

EngineInstance* EngineHost::instance(int windowId) {
  return instances().value(windowId).data();
}

QList<int> EngineHost::windowIds() {
  QList<int> out;
  for (auto it = instances().cbegin(); it != instances().cend(); ++it)
    if (it.value()) out << it.key();
  return out;
}

void EngineHost::destroyAll() {
  const auto all = instances();
  instances().clear();
  for (const auto& p : all) {
    if (p) {
      p->close();
      delete p.data();
    }
  }
}

QString WindowMessenger::channelName(int windowId) {
  return QStringLiteral("toolkit.window/%1").arg(windowId);
}

// On the window channel a call's argument is {"sender": id, "argument": value}.
void WindowMessenger::setHandler(int windowId, QObject* context, WindowCallHandler handler) {
  auto shared = std::make_shared<WindowCallHandler>(std::move(handler));
  MethodChannel(channelName(windowId))
      .setAsyncMethodCallHandler(context, [shared](MethodCall call) {
        WindowCall wc;
        const QVariantMap envelope = call.arguments.toMap();
        const QVariant sender = envelope.value(QStringLiteral("sender"));
        wc.senderId = sender.typeId() == QMetaType::Int ? sender.toInt() : kNativeSender;
        wc.method = call.method;
        wc.argument = envelope.value(QStringLiteral("argument"));
        return (*shared)(std::move(wc));
      });
}

void WindowMessenger::clearHandler(int windowId) {
  MethodChannel(channelName(windowId)).clearMethodCallHandler();
}

QCoro::Task<MethodResult> WindowMessenger::invokeMethod(int senderId, int targetWindowId,
                                                        const QString& method,
                                                        const QVariant& argument) {
  MethodChannel channel(channelName(targetWindowId));
  QVariantMap envelope;
  envelope.insert(QStringLiteral("sender"), senderId);
  envelope.insert(QStringLiteral("argument"), argument);
  co_return co_await channel.invokeMethod(method, envelope);
}

void WindowMessenger::post(int senderId, int targetWindowId, const QString& method,
                           const QVariant& argument) {
  [](int from, int to, QString m, QVariant arg) -> QCoro::Task<> {
    try {
      const MethodResult r = co_await invokeMethod(from, to, m, arg);
      if (r.kind == MethodResult::Error)
        qWarning().noquote() << "window message" << m << "to" << to << "failed:" << r.errorCode
                             << r.errorMessage;
    } catch (const std::exception& e) {
      qWarning().noquote() << "window message" << m << "to" << to << "not sent:" << e.what();
    }
  }(senderId, targetWindowId, method, argument);
}

bool TitleBarFacility::accepts(const QStringList& arguments) {
  return !arguments.isEmpty() && arguments.first() == QLatin1String(kArgument);
}

bool TitleBarFacility::run(EngineInstance& instance, const QStringList& arguments,
                           const QUrl& page) {
  if (!accepts(arguments)) return false;
  QQuickWindow* w = instance.window();
  w->setFlags(Qt::FramelessWindowHint | Qt::Window);
  w->resize(w->width() > 0 ? w->width() : 800, 28);
  QVariantMap props;
  props.insert(QStringLiteral("titleText"), arguments.value(1));
  return instance.loadRoot(page, props) != nullptr;
}

}  // namespace toolkit
