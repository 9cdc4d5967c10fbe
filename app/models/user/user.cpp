/*
 * Converts the account records between JSON objects and their optional-field structs. Every
 * fromJson first requires an object, then reads each key through JsonReader::opt, so a missing or
 * null key leaves its field empty. Nested records are read only when optObject finds them, each
 * through JR::withContext with the key's name. Every toJson builds its keys in a fixed order
 * through the w helpers, writing null for an empty field, while nested records are written only
 * when present.
 */
#include "models/user/user.h"

#include "utils/json_reader.h"

namespace account {
namespace {

namespace JR = JsonReader;

// The two overloads turn an empty optional into JSON null and a filled one into its value; text
// goes through std::string, so a QString is stored as UTF-8 bytes.
Json w(const OptInt& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json w(const OptText& v) {
  return v ? Json(v->toStdString()) : Json(nullptr);
}

}  // namespace

// The medal record has no nested parts. toJson writes null for each empty field and fromJson reads
// null back as empty, so an empty field stays empty across a write and a read.
MedalWareInfo MedalWareInfo::fromJson(const Json& j) {
  JR::requireObject(j, "medalWareInfo");
  MedalWareInfo m;
  m.artist = JR::opt<QString>(j, "artist");
  m.artistId = JR::opt<qint64>(j, "artistId");
  m.img = JR::opt<QString>(j, "img");
  m.content = JR::opt<QString>(j, "content");
  m.medalId = JR::opt<qint64>(j, "medalId");
  m.bgColor = JR::opt<QString>(j, "bgColor");
  m.fontColor = JR::opt<QString>(j, "fontColor");
  m.nameAlign = JR::opt<qint64>(j, "nameAlign");
  m.icon = JR::opt<QString>(j, "icon");
  m.type = JR::opt<qint64>(j, "type");
  return m;
}

Json MedalWareInfo::toJson() const {
  Json j = Json::object();
  j["artist"] = w(artist);
  j["artistId"] = w(artistId);
  j["img"] = w(img);
  j["content"] = w(content);
  j["medalId"] = w(medalId);
  j["bgColor"] = w(bgColor);
  j["fontColor"] = w(fontColor);
  j["nameAlign"] = w(nameAlign);
  j["icon"] = w(icon);
  j["type"] = w(type);
  return j;
}

// Of the profile's fields only medalWareInfo is a nested record; the others are integers or texts
// read with opt.
UserInfo UserInfo::fromJson(const Json& j) {
  JR::requireObject(j, "userInfo");
  UserInfo u;
  u.id = JR::opt<qint64>(j, "id");
  u.nickname = JR::opt<QString>(j, "nickname");
  u.headImg = JR::opt<QString>(j, "headImg");
  u.bgImg = JR::opt<QString>(j, "bgImg");
  u.mobile = JR::opt<QString>(j, "mobile");
  u.authType = JR::opt<qint64>(j, "authType");
  u.email = JR::opt<QString>(j, "email");
  u.prov = JR::opt<QString>(j, "prov");
  u.city = JR::opt<QString>(j, "city");
  u.address = JR::opt<QString>(j, "address");
  u.birthday = JR::opt<QString>(j, "birthday");
  u.school = JR::opt<QString>(j, "school");
  u.headOuterImg = JR::opt<QString>(j, "headOuterImg");
  u.description = JR::opt<QString>(j, "description");
  u.status = JR::opt<qint64>(j, "status");
  u.createTime = JR::opt<QString>(j, "createTime");
  u.updateTime = JR::opt<QString>(j, "updateTime");
  u.isVip = JR::opt<qint64>(j, "isVip");
  u.vipType = JR::opt<qint64>(j, "vipType");
  u.ipCity = JR::opt<QString>(j, "ipCity");
  // An absent or null medalWareInfo leaves the field empty; a present one is read in full, and a
  // wrong type inside it fails the whole UserInfo read.
  if (const Json* m = JR::optObject(j, "medalWareInfo"))
    u.medalWareInfo = JR::withContext("medalWareInfo", [&] { return MedalWareInfo::fromJson(*m); });
  u.gender = JR::opt<qint64>(j, "gender");
  return u;
}

Json UserInfo::toJson() const {
  Json j = Json::object();
  j["id"] = w(id);
  j["nickname"] = w(nickname);
  j["headImg"] = w(headImg);
  j["bgImg"] = w(bgImg);
  j["mobile"] = w(mobile);
  j["authType"] = w(authType);
  j["email"] = w(email);
  j["prov"] = w(prov);
  j["city"] = w(city);
  j["address"] = w(address);
  j["birthday"] = w(birthday);
  j["school"] = w(school);
  j["headOuterImg"] = w(headOuterImg);
  j["description"] = w(description);
  j["status"] = w(status);
  j["createTime"] = w(createTime);
  j["updateTime"] = w(updateTime);
  j["isVip"] = w(isVip);
  j["vipType"] = w(vipType);
  j["ipCity"] = w(ipCity);
  // Written only when present, so an empty medal gives no key at all instead of null, unlike the
  // scalar fields.
  if (medalWareInfo) j["medalWareInfo"] = medalWareInfo->toJson();
  j["gender"] = w(gender);
  return j;
}

// All eight keys are integers; vipType, expireDate and actExpireDate feed UserModel's membership
// checks.
PayInfo PayInfo::fromJson(const Json& j) {
  JR::requireObject(j, "payInfo");
  PayInfo p;
  p.isVip = JR::opt<qint64>(j, "isVip");
  p.isSigned = JR::opt<qint64>(j, "isSigned");
  p.vipType = JR::opt<qint64>(j, "vipType");
  p.expireDate = JR::opt<qint64>(j, "expireDate");
  p.payExpireDate = JR::opt<qint64>(j, "payExpireDate");
  p.actExpireDate = JR::opt<qint64>(j, "actExpireDate");
  p.lastPayType = JR::opt<qint64>(j, "lastPayType");
  p.redFlower = JR::opt<qint64>(j, "redFlower");
  return p;
}

Json PayInfo::toJson() const {
  Json j = Json::object();
  j["isVip"] = w(isVip);
  j["isSigned"] = w(isSigned);
  j["vipType"] = w(vipType);
  j["expireDate"] = w(expireDate);
  j["payExpireDate"] = w(payExpireDate);
  j["actExpireDate"] = w(actExpireDate);
  j["lastPayType"] = w(lastPayType);
  j["redFlower"] = w(redFlower);
  return j;
}

// The reader that UserModel::init applies to the decrypted stored record; a throw here makes init
// start logged out.
User User::fromJson(const Json& j) {
  JR::requireObject(j, "user");
  User u;
  u.id = JR::opt<qint64>(j, "id");
  u.token = JR::opt<QString>(j, "token");
  if (const Json* i = JR::optObject(j, "userInfo"))
    u.userInfo = JR::withContext("userInfo", [&] { return UserInfo::fromJson(*i); });
  u.isPrivateFriend = JR::opt<qint64>(j, "isPrivateFriend");
  u.isSendInvite = JR::opt<qint64>(j, "isSendInvite");
  u.isBind = JR::opt<qint64>(j, "isBind");
  u.hasName = JR::opt<qint64>(j, "hasName");
  if (const Json* p = JR::optObject(j, "payInfo"))
    u.payInfo = JR::withContext("payInfo", [&] { return PayInfo::fromJson(*p); });
  // payRights is taken as raw JSON of any type without a type check; only a missing key or null
  // leaves it empty.
  auto rights = j.find("payRights");
  if (rights != j.end() && !rights->is_null()) u.payRights = *rights;
  u.firstLogin = JR::opt<qint64>(j, "firstLogin");
  u.bid = JR::opt<qint64>(j, "bid");
  u.redFlower = JR::opt<qint64>(j, "redFlower");
  u.ipCity = JR::opt<QString>(j, "ipCity");
  return u;
}

Json User::toJson() const {
  Json j = Json::object();
  j["id"] = w(id);
  j["token"] = w(token);
  if (userInfo) j["userInfo"] = userInfo->toJson();
  j["isPrivateFriend"] = w(isPrivateFriend);
  j["isSendInvite"] = w(isSendInvite);
  j["isBind"] = w(isBind);
  j["hasName"] = w(hasName);
  if (payInfo) j["payInfo"] = payInfo->toJson();
  // Unlike the nested records, an empty payRights is written as null, so the key is always in the
  // output.
  j["payRights"] = payRights ? *payRights : Json(nullptr);
  j["firstLogin"] = w(firstLogin);
  j["bid"] = w(bid);
  j["redFlower"] = w(redFlower);
  j["ipCity"] = w(ipCity);
  return j;
}

}  // namespace account
