#pragma once

// The pay information that the service sends with every song, with its fee
// flags (FeeType) and pay tags per quality (Paytagindex).
//
// Named SongPayInfo because the App has a second, unrelated pay record: the
// membership state of a user. Every key here is optional: a missing or null
// key reads as none and is written back as null.

#include <QString>
#include <memory>
#include <optional>

#include "utils/json_reader.h"

class Music30sPartInfo;  // the song's 30-second preview, owned by the preview code

struct FeeType {
  using Json = JsonReader::Json;

  std::optional<QString> vip;
  std::optional<QString> song;
  std::optional<QString> album;
  std::optional<QString> bookvip;
  std::optional<QString> lirraAlbum;  // "1": sold as part of a purchasable album

  static FeeType fromJson(const Json& obj);
  Json toJson() const;  // "vip", "song", "album", "bookvip", "lirraAlbum"
};

// Pay tags per quality; only stored and sent back. Each value is a number or
// none, kept as received (integer or real).
struct Paytagindex {
  using Json = JsonReader::Json;
  // The keys, in the order they are written.
  static constexpr const char* kKeys[] = {"L",  "H",     "S",       "F",       "HR",  "DB",
                                          "ZP", "AR501", "ZPGA201", "ZPGA501", "ZPLY"};
  static constexpr int kKeyCount = 11;

  Json L, H, S, F, HR, DB, ZP, AR501, ZPGA201, ZPGA501, ZPLY;  // null or a number

  static Paytagindex fromJson(const Json& obj);
  Json toJson() const;

 private:
  Json* slot(int i);
  const Json* slot(int i) const;
};

struct SongPayInfo {
  using Json = JsonReader::Json;

  Json cannotDownload;  // null or a number, as received
  std::optional<QString> listen_fragment;
  std::optional<QString> tips_intercept;
  std::optional<QString> local_encrypt;
  std::optional<QString> play;  // play flags as binary digits, e.g. "1111"
  std::optional<QString> download;
  std::optional<QString> overseas_nplay;
  std::optional<QString> overseas_ndown;
  std::optional<QString> nplay;
  std::optional<QString> ndown;
  std::optional<Paytagindex> paytagindex;
  std::optional<FeeType> feeType;

  // Run-time state, never written: the right check granted the full song,
  // and the song's preview (created by the first right check or preview
  // fetch).
  bool hasCheckedPlayRight = false;
  std::shared_ptr<Music30sPartInfo> music30sPartInfo;

  static SongPayInfo fromJson(const Json& obj);
  // The keys in the service's order; "paytagindex" and "feeType" only when
  // set; "limitfree", "refrain_start", "refrain_end", "cannotOnlinePlay"
  // always null.
  Json toJson() const;

  // Paid-only song: the lowest four bits of "play" (read as binary, "0000"
  // when none) are all 1. A "play" text that is not binary counts as not
  // paid-only, so that odd service data never breaks rows or records.
  bool bIsSong3() const;
  // The song is sold as part of a purchasable album.
  bool bIsLirraAlbum() const;
};
