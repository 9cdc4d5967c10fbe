#include "data/song_pay_info.h"

using namespace JsonReader;

namespace {

Json payNumber(const Json& obj, std::string_view key) {
  if (!has(obj, key)) return nullptr;
  return getNumber(obj, key);
}

}  // namespace

FeeType FeeType::fromJson(const Json& obj) {
  FeeType f;
  f.vip = opt<QString>(obj, "vip");
  f.song = opt<QString>(obj, "song");
  f.album = opt<QString>(obj, "album");
  f.bookvip = opt<QString>(obj, "bookvip");
  f.lirraAlbum = opt<QString>(obj, "lirraAlbum");
  return f;
}

Json FeeType::toJson() const {
  Json j = Json::object();
  j["vip"] = JsonReader::toJson(vip);
  j["song"] = JsonReader::toJson(song);
  j["album"] = JsonReader::toJson(album);
  j["bookvip"] = JsonReader::toJson(bookvip);
  j["lirraAlbum"] = JsonReader::toJson(lirraAlbum);
  return j;
}

Json* Paytagindex::slot(int i) {
  Json* fields[] = {&L, &H, &S, &F, &HR, &DB, &ZP, &AR501, &ZPGA201, &ZPGA501, &ZPLY};
  return fields[i];
}

const Json* Paytagindex::slot(int i) const {
  return const_cast<Paytagindex*>(this)->slot(i);
}

Paytagindex Paytagindex::fromJson(const Json& obj) {
  requireObject(obj);
  Paytagindex p;
  for (int i = 0; i < kKeyCount; ++i) *p.slot(i) = payNumber(obj, kKeys[i]);
  return p;
}

Json Paytagindex::toJson() const {
  Json j = Json::object();
  for (int i = 0; i < kKeyCount; ++i) j[kKeys[i]] = *slot(i);
  return j;
}

SongPayInfo SongPayInfo::fromJson(const Json& obj) {
  requireObject(obj);
  SongPayInfo p;
  p.cannotDownload = payNumber(obj, "cannotDownload");
  p.listen_fragment = opt<QString>(obj, "listen_fragment");
  p.tips_intercept = opt<QString>(obj, "tips_intercept");
  p.local_encrypt = opt<QString>(obj, "local_encrypt");
  p.play = opt<QString>(obj, "play");
  p.download = opt<QString>(obj, "download");
  p.overseas_nplay = opt<QString>(obj, "overseas_nplay");
  p.overseas_ndown = opt<QString>(obj, "overseas_ndown");
  p.nplay = opt<QString>(obj, "nplay");
  p.ndown = opt<QString>(obj, "ndown");
  if (const Json* o = optObject(obj, "paytagindex"))
    p.paytagindex = withContext("paytagindex", [&] { return Paytagindex::fromJson(*o); });
  if (const Json* o = optObject(obj, "feeType"))
    p.feeType = withContext("feeType", [&] { return FeeType::fromJson(*o); });
  return p;
}

Json SongPayInfo::toJson() const {
  Json j = Json::object();
  j["cannotDownload"] = cannotDownload;
  j["listen_fragment"] = JsonReader::toJson(listen_fragment);
  j["tips_intercept"] = JsonReader::toJson(tips_intercept);
  j["local_encrypt"] = JsonReader::toJson(local_encrypt);
  j["play"] = JsonReader::toJson(play);
  j["download"] = JsonReader::toJson(download);
  j["overseas_nplay"] = JsonReader::toJson(overseas_nplay);
  j["overseas_ndown"] = JsonReader::toJson(overseas_ndown);
  j["nplay"] = JsonReader::toJson(nplay);
  j["ndown"] = JsonReader::toJson(ndown);
  if (paytagindex) j["paytagindex"] = paytagindex->toJson();
  if (feeType) j["feeType"] = feeType->toJson();
  j["limitfree"] = nullptr;
  j["refrain_start"] = nullptr;
  j["refrain_end"] = nullptr;
  j["cannotOnlinePlay"] = nullptr;
  return j;
}

bool SongPayInfo::bIsSong3() const {
  const QString text = play.value_or(QStringLiteral("0000"));
  bool ok = false;
  const qulonglong bits = text.toULongLong(&ok, 2);
  return ok && (bits & 0xF) == 0xF;
}

bool SongPayInfo::bIsLirraAlbum() const {
  return feeType && feeType->lirraAlbum == QStringLiteral("1");
}
