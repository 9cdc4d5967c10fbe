#pragma once

// RecommendModModel: the discover page's model, holding the module index.
// Setting blockData stores it and then notifies (blockDataChanged).

#include <QObject>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/discover_data.h"

class RecommendModModel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  const std::optional<ModIndexData>& blockData() const { return m_blockData; }
  void setBlockData(std::optional<ModIndexData> data);

  // "service/home/index" (signed); on code "200" reads the index into
  // blockData. False on a missing answer, another code or a bad index
  // (including one without "moduleList").
  QCoro::Task<bool> loadBlockData();
  // "service/home/module" (signed) with "moduleId", read with the page
  // source "发现页->" + moduleName. Nothing on a missing answer, another code
  // or a module id below 1.
  static QCoro::Task<std::optional<SubModInfo>> loadModule(qint64 moduleId, QString moduleName);

 Q_SIGNALS:
  void blockDataChanged();

 private:
  std::optional<ModIndexData> m_blockData;
};
