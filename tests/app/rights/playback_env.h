#pragma once

// Test environment of the play-right, preview and lyric tests: the music
// service fake (testing/fakes/music_service.py with music_routes_playback.py)
// over plain HTTP on loopback, a settings file of the build that points the
// App's test environment and the lyric service at it, preferences and caches
// in temporary XDG folders, and the App clock in manual time.

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "../common/sync_await.h"

namespace playback_test {

using json = nlohmann::json;

// A fixed start of the manual clock: 2026-01-05 10:00:00 UTC.
constexpr qint64 kClockStart = 1767607200000LL;

// Writes the settings, starts the fake, opens the preferences. Call once from
// main() after the QCoreApplication exists; xdgRoot is a temporary folder.
void startEnv(const QString& xdgRoot);
void stopEnv();

int fakePort();
// POST /__control/state: merged into the fake's state.
void setState(const json& state);
// A fault of testing/fakes/fakebase.py ({"status": 500}, {"stall_ms": 30000,
// "times": 1}, {"close_after": 0}) on one API path.
void addFault(const std::string& apiPath, json fault);
// Drops rules and the request log of the fake and puts the fixture
// testing/fakes/fixtures/playback.json back into its state.
void resetFake();
// The requests the fake received for one API path ("service/music/info").
json requests(const std::string& apiPath);
// The fake's signature and header checks of the requests for one API path.
json checks(const std::string& apiPath);

// Serves bytes at <fake>/files/<name> (pictures, ...); fileUrl is its URL.
void putFile(const std::string& name, const QByteArray& bytes);
QString fileUrl(const std::string& name);
// The requests the fake received for /files/<name>.
json fileRequests(const std::string& name);

// The statistics records the fake's log service received (decoded texts).
json logRecords();

// Runs the event loop until pred holds (at most about 20 s of real time).
bool spinUntil(const std::function<bool()>& pred);

using apptest::syncAwait;

// Manual clock at kClockStart, a fresh fake.
class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace playback_test
