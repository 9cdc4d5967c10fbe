// Which addresses the player may open: http(s) only, the download engine's
// own on plain http loopback only, and the service's CDN addresses only on
// public addresses unless the build allows private ones. Numeric hosts and
// "localhost" only: nothing here looks a name up.

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "models/playback/play_address.h"
#include "test_support.h"
#include "utils/build_settings.h"

using testsupport::syncAwait;

namespace {
bool refused(const char* url, bool fromEngine) {
  return !syncAwait(PlayAddress::refusal(QString::fromUtf8(url), fromEngine)).isEmpty();
}
}  // namespace

TEST(PlayAddress, OnlyHttpToAPublicOriginOrTheEnginesLoopback) {
  const struct {
    const char* url;
    bool fromEngine;
    bool refused;
  } rows[] = {
      {"https://93.184.216.34/audio/1.mp3?sign=x", false, false},
      {"http://93.184.216.34:8080/audio/1.mp3", false, false},
      {"https://[2606:4700::1111]/a.mp3", false, false},
      // Not http(s): never, whoever names it.
      {"file:///home/u/Music/a.mp3", false, true},
      {"file:///home/u/Music/a.mp3", true, true},
      {"av://lavfi:sine=frequency=440", false, true},
      {"lavfi://sine", false, true},
      {"/tmp/a.mp3", false, true},
      {"http:///a.mp3", false, true},
      {"", false, true},
      // A CDN address on a non-public address.
      {"http://127.0.0.1:8080/a.mp3", false, true},
      {"http://10.1.2.3/a.mp3", false, true},
      {"http://172.20.0.1/a.mp3", false, true},
      {"http://192.168.1.1/a.mp3", false, true},
      {"http://100.64.0.1/a.mp3", false, true},
      {"http://169.254.169.254/latest", false, true},
      {"http://0.0.0.0/a.mp3", false, true},
      {"http://224.0.0.1/a.mp3", false, true},
      {"http://[::1]/a.mp3", false, true},
      {"http://[::ffff:192.168.1.1]/a.mp3", false, true},
      {"http://[fd00::1]/a.mp3", false, true},
      {"http://[fe80::1]/a.mp3", false, true},
      {"http://[64:ff9b::a01:203]/a.mp3", false, true},
      {"http://localhost:8080/a.mp3", false, true},
      {"http://cdn.localhost/a.mp3", false, true},
      // The engine's own address: plain http on loopback only.
      {"http://127.0.0.1:53124/rado/1.mp3", true, false},
      {"http://[::1]:53124/rado/1.mp3", true, false},
      {"https://127.0.0.1:53124/rado/1.mp3", true, true},
      {"http://10.1.2.3:53124/rado/1.mp3", true, true},
      {"http://93.184.216.34/rado/1.mp3", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.url) + (r.fromEngine ? " (engine)" : " (CDN)"));
    EXPECT_EQ(refused(r.url, r.fromEngine), r.refused);
  }
}

TEST(PlayAddress, TheLocalTestSettingOpensPrivateCdnAddressesOnly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("settings.ini");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[player]\nallowPrivateOrigins=1\n");
  f.close();
  const QByteArray saved = qgetenv("LIRRA_SETTINGS");
  qputenv("LIRRA_SETTINGS", path.toLocal8Bit());
  BuildSettings::reload();
  EXPECT_FALSE(refused("http://127.0.0.1:8080/a.mp3", false));
  EXPECT_FALSE(refused("http://[::1]:8080/a.mp3", false));
  EXPECT_TRUE(refused("file:///tmp/a.mp3", false));
  EXPECT_TRUE(refused("av://lavfi:sine", false));
  EXPECT_TRUE(refused("https://127.0.0.1:53124/rado/1.mp3", true));
  qputenv("LIRRA_SETTINGS", saved);
  BuildSettings::reload();
  EXPECT_TRUE(refused("http://127.0.0.1:8080/a.mp3", false));
}
