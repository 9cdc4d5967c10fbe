/*
 * Builds a RecommendInfo from the parameters, which are joined into info, and from the stream's
 * position, which picks the page-source text; toJson leaves out scrollNum.
 */
#include "data/recommend_info.h"

namespace {

// Names of the positions 14..20 (the page-source text is "<name>->推荐").
QString recommendFromName(int position) {
  // Only paidSong has a name here; any other position gives its number, so 16 yields "16" before
  // the suffix.
  switch (position) {
    case int(RecommendFrom::paidSong):
      return QStringLiteral("paidSong");
    default:
      return QString::number(position);
  }
}

}  // namespace

RecommendInfo::RecommendInfo(RecommendFrom from, const Params& param) : recommendFrom(from) {
  for (const auto& [k, v] : param) info += QLatin1Char('&') + k + QLatin1Char('=') + v;
  const int p = int(from);
  // Positions outside 1, 2, 3 and 14..20, such as main, keep the default pSrc.
  if (p == 1 || p == 3)
    pSrc = QStringLiteral("音乐视频->推荐");
  else if (p == 2)
    pSrc = QStringLiteral("搜索->推荐");
  else if (p >= 14 && p <= 20)
    pSrc = recommendFromName(p) + QStringLiteral("->推荐");
}

RecommendInfo::Json RecommendInfo::toJson() const {
  Json j = Json::object();
  j["pSrc"] = JsonReader::toJson(pSrc);
  j["info"] = JsonReader::toJson(info);
  j["sourceId"] = sourceId;
  j["recommendFrom"] = int(recommendFrom);
  return j;
}
