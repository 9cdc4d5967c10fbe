/*
 * Finds the build's settings file and reads single keys from it as INI through QSettings; the
 * report endpoint is built from one of those keys. The path is worked out again on each call, so
 * nothing is cached between reads.
 */
#include "env/nmb_build_settings.h"

#include <QSettings>
#include <QString>
#include <cstdlib>
#include <filesystem>

namespace crashkit {

std::string nmbBuildSettingsPath() {
  // A set, non-empty variable wins outright, without a check that the file exists.
  if (const char* env = std::getenv("LIRRA_SETTINGS"); env && *env) return env;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const auto& candidate : {exe.parent_path() / "lirra-settings.ini",
                                exe.parent_path() / "../share/lirra/lirra-settings.ini"}) {
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return {};
}

std::optional<std::string> nmbBuildSetting(const std::string& key) {
  const std::string path = nmbBuildSettingsPath();
  if (path.empty()) return std::nullopt;
  QSettings s(QString::fromStdString(path), QSettings::IniFormat);
  const QString k = QString::fromStdString(key);
  // A missing key gives none rather than empty text, so callers can tell an absent setting from an
  // empty one.
  if (!s.contains(k)) return std::nullopt;
  return s.value(k).toString().toStdString();
}

std::string nmbDefaultTLSRequestUrl() {
  const std::string host = nmbBuildSetting("crash/reportHost").value_or("");
  if (host.empty()) return {};
  return "https://" + host + "/api/v1/crash";
}

}  // namespace crashkit
