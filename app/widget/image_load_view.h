#pragma once

// ImageLoadView's sources. A source is a network address when it begins
// with "http" in any case, an asset otherwise; an empty one shows the
// placeholder.
//
// Only http(s) addresses and pictures bundled with the App are ever loaded:
// an asset is a relative path under the bundled "assets" folder (or a
// "qrc:" address inside it), without ".." and without any other scheme.
// Anything else from service data (file paths, "file:", "data:", other
// schemes) shows the placeholder and is logged once per value.

#include <QString>
#include <QUrl>

enum class ImageType { network = 0, assets = 1 };

namespace ImageLoadViewRules {
ImageType imageType(const QString& source);
// The URL the loader may open, or an empty URL for the placeholder.
QUrl resolve(const QString& source);
}  // namespace ImageLoadViewRules
