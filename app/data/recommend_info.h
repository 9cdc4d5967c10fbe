#pragma once

// RecommendInfo: where an endless recommendation stream comes from. Built by
// the recommendation stream, the purchased-songs page and the search results'
// song block; carried by SongList.

#include <QList>
#include <QPair>
#include <QString>

#include "utils/json_reader.h"

// What started a recommendation stream. The position is sent as the stream's
// "source"; the values not listed belong to the recommendation stream and are
// added there with their fixed positions.
enum class RecommendFrom : int {
  main = 0,
  search = 2,
  paidSong = 15,
};

struct RecommendInfo {
  using Json = JsonReader::Json;
  using Params = QList<QPair<QString, QString>>;  // in the caller's order

  QString pSrc = QStringLiteral("推荐");
  QString info;  // "&k=v" for each parameter, in order
  qint64 sourceId = 0;
  RecommendFrom recommendFrom = RecommendFrom::main;
  int scrollNum = 0;  // fetches made for this stream

  explicit RecommendInfo(RecommendFrom from, const Params& param = {});

  Json toJson() const;  // "pSrc", "info", "sourceId", "recommendFrom" (the position)
};
