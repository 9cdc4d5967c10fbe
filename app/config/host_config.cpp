/*
 * Resolves the environment and the API base URL and caches each in a file-local optional. Each is
 * filled at first use from the preference "k_env" and the build settings.
 */
#include "config/host_config.h"

#include <optional>

#include "utils/build_settings.h"
#include "utils/sp_util.h"

namespace {

std::optional<Env> gEnv;
std::optional<bool> gIsTest;
std::optional<QString> gBaseUrl;

// Any other text, the empty text included, maps to release.
Env envFromName(const QString& name) {
  if (name == QLatin1String("test")) return Env::test;
  if (name == QLatin1String("vsite")) return Env::vsite;
  return Env::release;
}

}  // namespace

QString envName(Env env) {
  switch (env) {
    case Env::test:
      return QStringLiteral("test");
    case Env::vsite:
      return QStringLiteral("vsite");
    case Env::release:
      break;
  }
  return QStringLiteral("release");
}

QString envToString(Env env) {
  return "Env." + envName(env);
}

Env HostConfig::env() {
  if (!gEnv) gEnv = envFromName(SpUtil::getString("k_env", "release"));
  return *gEnv;
}

void HostConfig::setEnv(Env env) {
  gEnv = env;
  // Only gEnv and the preference change here. A cached gIsTest or gBaseUrl keeps its earlier
  // value.
  SpUtil::setString("k_env", envName(env));
}

bool HostConfig::isEnvTest() {
  if (!gIsTest) {
    const QString stored = SpUtil::getString("k_env", "release");
    gIsTest = stored == QLatin1String("test");
    // This fills gEnv from the same read only when env() has not yet run.
    if (!gEnv) gEnv = envFromName(stored);
  }
  return *gIsTest;
}

QString HostConfig::checkHostConfig() {
  // Once the URL is computed it ignores later setEnv() calls until resetForTesting().
  if (gBaseUrl) return *gBaseUrl;
  switch (env()) {
    case Env::test:
      gBaseUrl = "http://" + BuildSettings::value("api/testHost") + "/api/";
      break;
    case Env::vsite:
      gBaseUrl = "http://" + BuildSettings::value("api/stagingHost") + "/api/";
      break;
    case Env::release:
      gBaseUrl = "https://" + BuildSettings::value("api/releaseHost") + "/api/";
      break;
  }
  return *gBaseUrl;
}

bool HostConfig::debugLog() {
  return SpUtil::getBool("debug_log", false);
}

void HostConfig::resetForTesting() {
  gEnv.reset();
  gIsTest.reset();
  gBaseUrl.reset();
}
