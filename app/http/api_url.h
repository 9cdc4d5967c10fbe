#pragma once

// Addresses of the service that are built from an argument.

#include <QString>

#include "http/service_context.h"

namespace ApiUrl {

// "service/collect/<type>/list"; type 4 collected playlists, 7 followed artists.
inline QString getUserCollectSourceURL(int type) {
  return QStringLiteral("service/collect/") + QString::number(type) + QStringLiteral("/list");
}

// "ucenter/users/pub/<id>".
inline QString getUserInfoURL(qint64 userId) {
  return QStringLiteral("ucenter/users/pub/") + QString::number(userId);
}

// The content of the login QR code: the product's download page with
// "?pageName=login_pc&" and the query text (already encoded by the caller).
inline QString qrCode(const QString& query) {
  return QStringLiteral("https://") + ServiceContext::setting(QStringLiteral("download/pageHost")) +
         QStringLiteral("/lirra/download.html?pageName=login_pc&") + query;
}

}  // namespace ApiUrl
