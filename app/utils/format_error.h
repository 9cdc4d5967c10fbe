#pragma once

#include <QString>
#include <stdexcept>

// A text that is not in the form an operation reads (hexadecimal, Base64,
// UTF-8, cipher text). what() is the message.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromStdString(what()); }
};
