#include "models/playback/service_answer.h"

namespace service_answer {

namespace {

QString valueText(const Json& body, const char* key) {
  if (!body.is_object()) return QStringLiteral("null");
  const auto it = body.find(key);
  if (it == body.end()) return QStringLiteral("null");
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

}  // namespace

bool codeIsNumber200(const Json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("code");
  return it != body.end() && it->is_number() && it->get<double>() == 200.0;
}

bool codeIsText200(const Json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("code");
  return it != body.end() && it->is_string() && it->get<std::string>() == "200";
}

bool msgIsSuccess(const Json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("msg");
  return it != body.end() && it->is_string() && it->get<std::string>() == "success";
}

QString codeText(const Json& body) {
  return valueText(body, "code");
}

QString msgText(const Json& body) {
  return valueText(body, "msg");
}

}  // namespace service_answer
