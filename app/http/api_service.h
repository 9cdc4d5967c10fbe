#pragma once

// ApiService: the App's service calls that belong to no catalogue page: the
// server configuration, the behaviour report, collected sources, the public
// user detail, the version calls of the upgrade and the feedback log upload.
//
// Every call catches its own errors except getUserDetailInfo, whose
// ApiException (status other than 200) reaches its caller.

#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "http/base_result.h"
#include "http/delayed_check.h"

class Song;

class ApiService {
 public:
  using Json = nlohmann::ordered_json;

  // The preference keys that the server configuration may set; it never
  // writes any other key.
  static bool isServerConfigKey(const QString& key);

  // Copies the "conf" map of "service/pc/conf/all" into the preferences
  // (typed by the JSON type of each value), then runs onDone (the start-up
  // installs the app channel there) in every case.
  static QCoro::Task<> getServerConfig(std::function<void()> onDone = {});
  static QCoro::Task<> behavior(QList<std::shared_ptr<Song>> songs, int operate);
  static QString operateName(int operate);
  static QCoro::Task<std::optional<BaseResult>> getUserCollectSource(
      Json data, int sourceType, ResultHttpRequestStatePtr requestState = {});
  static QCoro::Task<std::optional<BaseResult>> submitUserSource(Json data);
  static QCoro::Task<std::optional<BaseResult>> getUserDetailInfo(qint64 uid);
  static QCoro::Task<Json> updateCheck();
  static QCoro::Task<Json> updateCheckPopup();
  static QCoro::Task<Json> updateReport(qint64 vcId);
  // info: {"id": ...}; true when the feedback service answered 2xx with the
  // number 200 as "code".
  static QCoro::Task<bool> uploadNewUserLog(Json info, QString filePath);

 private:
  static QCoro::Task<Json> commonQueryData(QString path);
  static QCoro::Task<Json> commonPostData(Json data);
  static QCoro::Task<Json> commonRequest(QString path, QString method, Json data);
};
