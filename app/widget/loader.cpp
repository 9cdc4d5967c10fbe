/*
 * Holds a loading page's state and the load-more footer's state machine. ViewLoaderState maps the
 * models' LoaderState onto its own numbered State and notifies only on a real change.
 * RefreshController moves between Idle, CanLoading, Loading, Failed and NoMore as the list is
 * pulled, released or tapped, and emits loadRequested() whenever it enters Loading; the page then
 * reports back through loadComplete(), loadFailed() or loadNoData(). LoaderTexts supplies the
 * default text when a given one is empty.
 */
#include "widget/loader.h"

void ViewLoaderState::setState(int state) {
  if (state == m_state) return;
  m_state = state;
  emit stateChanged();
}

int ViewLoaderState::indexOf(LoaderState state) {
  switch (state) {
    case LoaderState::Loading:
      return Loading;
    case LoaderState::Succeed:
      return Succeed;
    case LoaderState::Failed:
      return Failed;
    case LoaderState::NoData:
      return NoData;
  }
  // Reached only for a value outside the listed enumerators; it falls back to Loading.
  return Loading;
}

void ViewLoaderState::set(LoaderState state) {
  setState(indexOf(state));
}

QString LoaderTexts::errorMessage(const QString& m) {
  return m.isEmpty() ? QStringLiteral("网络加载出错") : m;
}

QString LoaderTexts::retryButton(const QString& t) {
  return t.isEmpty() ? QStringLiteral("点击重试") : t;
}

QString LoaderTexts::noDataMessage(const QString& m) {
  return m.isEmpty() ? QStringLiteral("暂无相关内容") : m;
}

QString LoaderTexts::pSrc(const QString& parentName, const QString& name) {
  // Parent "album" and name "song" give "album->song"; an empty parent gives "song".
  return parentName.isEmpty() ? name : parentName + QStringLiteral("->") + name;
}

QString RefreshController::footerText(Status status, const QString& idleText, bool isVertical) {
  QString text;
  switch (status) {
    case Idle:
      text = idleText.isEmpty() ? QStringLiteral("上拉加载更多") : idleText;
      break;
    case Loading:
      text = QStringLiteral("加载中...");
      break;
    case Failed:
      text = QStringLiteral("加载失败！点击重试！");
      break;
    case CanLoading:
      text = QStringLiteral("松手,加载更多!");
      break;
    // NoMore lands here and yields an empty footer text.
    default:
      break;
  }
  // Vertical footers put each character on its own line: a five-character text becomes five lines
  // joined by four newlines. Texts shorter than two characters come back unchanged.
  if (!isVertical || text.size() < 2) return text;
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (i > 0) out += QLatin1Char('\n');
    out += text[i];
  }
  return out;
}

void RefreshController::setStatus(Status s) {
  if (m_status == s) return;
  m_status = s;
  emit statusChanged();
}

void RefreshController::setIdleText(const QString& t) {
  if (t == m_idleText) return;
  m_idleText = t;
  // idleText and isVertical share statusChanged, so the footerText binding is re-read after any of
  // the three changes.
  emit statusChanged();
}

void RefreshController::setVertical(bool v) {
  if (v == m_vertical) return;
  m_vertical = v;
  emit statusChanged();
}

void RefreshController::pulledPastEnd(bool released) {
  // Pulls are ignored during a load, so one release cannot request two loads; NoMore is left only
  // through loadComplete() or loadFailed().
  if (m_status == NoMore || m_status == Loading) return;
  if (!released) {
    setStatus(CanLoading);
    return;
  }
  // The status becomes Loading before the signal, so a pull that arrives while the handler runs is
  // ignored.
  setStatus(Loading);
  emit loadRequested();
}

void RefreshController::pullCancelled() {
  if (m_status == CanLoading) setStatus(Idle);
}

void RefreshController::footerTapped() {
  if (m_status != Failed) return;
  setStatus(Loading);
  emit loadRequested();
}

void RefreshController::loadComplete() {
  setStatus(Idle);
}
void RefreshController::loadFailed() {
  setStatus(Failed);
}
void RefreshController::loadNoData() {
  setStatus(NoMore);
}
