#pragma once

// The logged-in listener's records: User (account and login token), UserInfo
// (public profile), MedalWareInfo (a medal of the profile) and PayInfo (the
// membership state; not the song's pay record of the same name, which lives
// in data/song_pay_info.h).
//
// Every field is optional and absent until read. fromJson: a missing key or
// null leaves a field absent; a value of another JSON type than the field's
// fails the whole read (JsonReader::Error). toJson writes every key in the
// fixed order below, absent fields as null, except the nested records
// ("userInfo", "payInfo", "medalWareInfo"), which are left out when absent.
//
// User::curTime (the service clock of the login answer) has no JSON key: it
// is neither read nor written, so a stored user read back has none.

#include <QString>
#include <optional>

#include <nlohmann/json.hpp>

namespace account {

using Json = nlohmann::ordered_json;
using OptInt = std::optional<qint64>;
using OptText = std::optional<QString>;

struct MedalWareInfo {
  OptText artist;
  OptInt artistId;
  OptText img, content;
  OptInt medalId;
  OptText bgColor, fontColor;
  OptInt nameAlign;
  OptText icon;
  OptInt type;

  static MedalWareInfo fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const MedalWareInfo&) const = default;
};

struct UserInfo {
  OptInt id;
  OptText nickname, headImg, bgImg, mobile;
  OptInt authType;
  OptText email, prov, city, address, birthday, school, headOuterImg, description;
  OptInt status;
  OptText createTime, updateTime;
  OptInt isVip, vipType;
  OptText ipCity;
  std::optional<MedalWareInfo> medalWareInfo;
  OptInt gender;

  static UserInfo fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const UserInfo&) const = default;
};

struct PayInfo {
  OptInt isVip, isSigned;
  OptInt vipType;     // 1 paid membership, 2 free (activity) membership
  OptInt expireDate;  // ms since the epoch
  OptInt payExpireDate;
  OptInt actExpireDate;  // ms since the epoch
  OptInt lastPayType, redFlower;

  static PayInfo fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const PayInfo&) const = default;
};

struct User {
  OptInt id;
  OptText token;
  std::optional<UserInfo> userInfo;
  OptInt isPrivateFriend, isSendInvite, isBind, hasName;
  std::optional<PayInfo> payInfo;
  std::optional<Json> payRights;  // carried as received
  OptInt firstLogin, bid, redFlower;
  OptText ipCity;

  OptInt curTime;  // not part of the JSON

  static User fromJson(const Json& j);
  Json toJson() const;
  // Equal in every JSON field (curTime is not compared).
  bool sameRecord(const User& other) const { return toJson() == other.toJson(); }
};

}  // namespace account

using account::MedalWareInfo;
using account::PayInfo;
using account::User;
using account::UserInfo;
