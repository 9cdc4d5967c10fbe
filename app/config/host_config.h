#pragma once

// HostConfig: the environment the App talks to and its API base URL.
//
// env() is read from the preference "k_env" (default "release"; a text that
// names no environment counts as release) at first use and replaced by
// setEnv(). isEnvTest() and checkHostConfig() are fixed at their first use for
// the rest of the process, so a changed environment reaches them at the next
// start. The hosts are the build settings api/releaseHost, api/stagingHost and
// api/testHost.

#include <QString>

enum class Env { test = 0, vsite = 1, release = 2 };

// "test", "vsite", "release"
QString envName(Env env);
// "Env.test", ...
QString envToString(Env env);

class HostConfig {
 public:
  static Env env();
  static void setEnv(Env env);
  static bool isEnvTest();
  // "https://<release>/api/", "http://<staging>/api/" or "http://<test>/api/".
  static QString checkHostConfig();
  // The preference "debug_log" (default false), read on every use.
  static bool debugLog();

  static void resetForTesting();
};
