#include "lr_download/play_task.h"

#include <nlohmann/json.hpp>

#include "utils/json_reader.h"

QString p2pTypeName(P2PType type) {
  return type == P2PType::eP2PTypePreplay ? QStringLiteral("eP2PTypePreplay")
                                          : QStringLiteral("eP2PTypePlay");
}

QString PlayTask::fullId() const {
  return resId + QLatin1Char('.') + QString::number(static_cast<int>(taskType));
}

QVariantMap PlayTask::toJson() const {
  return {
      {QStringLiteral("resId"), resId},
      {QStringLiteral("url"), url},
      {QStringLiteral("sUrl"), sUrl},
      {QStringLiteral("br"), br},
      {QStringLiteral("taskType"), static_cast<int>(taskType)},
      {QStringLiteral("fileDuration"), fileDuration},
      {QStringLiteral("changeList"), changeList},
  };
}

QString PlayTask::toString() const {
  nlohmann::ordered_json j;
  j["resId"] = resId.toStdString();
  j["url"] = url.toStdString();
  j["sUrl"] = sUrl.toStdString();
  j["br"] = br;
  j["taskType"] = p2pTypeName(taskType).toStdString();
  j["fileDuration"] = fileDuration;
  return JsonReader::dumpQString(j);
}
