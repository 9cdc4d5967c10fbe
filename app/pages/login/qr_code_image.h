#pragma once

// QR codes drawn with libqrencode.
//
// QrCodeImage::render(text, px): the QR code of the UTF-8 text (error
// correction level M, no quiet zone) as a px x px black-on-white image;
// a null image when the text cannot be encoded.
//
// QrImageProvider: the image provider "lirraqr" of the views: the source
// "image://lirraqr/<percent-encoded text>" is the QR code of that text at the
// size the view asks for (132 px when it asks for none). QrCodeImage::source
// builds such a source. The App's start-up adds the provider to every engine
// that shows a QR code.

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

class QrCodeImage {
 public:
  static constexpr const char* kProviderId = "lirraqr";
  static QImage render(const QString& text, int px);
  // The number of modules per side of the text's QR code (0 when it
  // cannot be encoded).
  static int moduleCount(const QString& text);
  static QString source(const QString& text);
};

class QrImageProvider : public QQuickImageProvider {
 public:
  QrImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
