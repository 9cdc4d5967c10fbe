/*
 * Fetches the discover page's module index into the model and fetches single modules on request.
 * Both read only successful answers that carry data.
 */
#include "models/playlist/recommend_mod_model.h"

#include <QDebug>
#include <QPointer>

#include "models/playlist/catalogue_request.h"

namespace {

CatalogueRequest indexRequest() {
  return makeCatalogueRequest(QStringLiteral("service/home/index"), {}, true);
}

CatalogueRequest moduleRequest(qint64 moduleId) {
  return makeCatalogueRequest(QStringLiteral("service/home/module"),
                              {queryPair("moduleId", moduleId)}, true);
}

}  // namespace

void RecommendModModel::setBlockData(std::optional<ModIndexData> data) {
  m_blockData = std::move(data);
  Q_EMIT blockDataChanged();
}

QCoro::Task<bool> RecommendModModel::loadBlockData() {
  // The model may be destroyed while the request is pending; the QPointer is checked before this
  // is used.
  QPointer<RecommendModModel> guard(this);
  auto reply = co_await CatalogueService::get(indexRequest());
  if (!guard || !reply || !reply->isSuccess() || !reply->dataValue()) co_return false;
  try {
    ModIndexData index = ModIndexData::fromJson(*reply->dataValue());
    if (!index.moduleList) throw JsonReader::Error("moduleList", "missing");
    // Set only on success, so a failure keeps the previous blockData and emits nothing.
    setBlockData(std::move(index));
    co_return true;
  } catch (const std::exception& e) {
    qInfo().noquote() << QStringLiteral("discover index: %1").arg(QString::fromUtf8(e.what()));
    co_return false;
  }
}

QCoro::Task<std::optional<SubModInfo>> RecommendModModel::loadModule(qint64 moduleId,
                                                                     QString moduleName) {
  if (moduleId < 1) co_return std::nullopt;
  auto reply = co_await CatalogueService::get(moduleRequest(moduleId));
  if (!reply || !reply->isSuccess() || !reply->dataValue()) co_return std::nullopt;
  // Parse errors from fromJson are not caught here and reach the awaiting caller.
  co_return SubModInfo::fromJson(*reply->dataValue(), QStringLiteral("发现页->") + moduleName);
}
