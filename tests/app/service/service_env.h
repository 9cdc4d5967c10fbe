#pragma once

// Test environment of the service client tests.
//
// Each test binary starts, once, two fakes on loopback: the music service
// over HTTPS (API, HTTP-DNS, pay, feedback, files), whose certificate names
// "api.lirra.test" and 127.0.0.1 (the HTTP-DNS host), and the operation-log service over plain
// HTTP. It writes a settings file of the build pointing the App at them (LIRRA_SETTINGS) and
// resolves "api.lirra.test" to 127.0.0.1 through HttpUtils' static host table: no test asks real
// DNS. Preferences and caches live in temporary XDG folders. The App clock is a FakeClock that
// tests advance.

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "../common/sync_await.h"
#include "fake_process.h"
#include "test_ca.h"
#include "utils/app_clock.h"

inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace svc {

using json = nlohmann::json;

constexpr const char* kApiHost = "api.lirra.test";
constexpr const char* kSignKey = "qmvtlxra";

struct Env {
  std::unique_ptr<lirra::testing::TestCa> ca;
  std::unique_ptr<lirra::testing::FakeProcess> api;  // HTTPS
  std::unique_ptr<lirra::testing::FakeProcess> log;  // HTTP
  QString settingsPath;
  QString xdgRoot;
};

// The environment (started by the test main).
Env& env();
void startEnv(const QString& xdgRoot);

// Points the XDG folders below root; call before the application object is
// made.
void useXdgRoot(const QString& root);
// The rest of a service test main, once the application object exists:
// reads the test flags and, unless the tests are only being listed, starts
// the fakes and writes the preferences that the start-up writes before any
// request (the common headers of every service call come from them).
// Once the tests ran, the process ends in it with their result, after the
// fakes stopped and xdgRoot (the program's temporary folder) was removed.
int runServiceTests(int& argc, char** argv, const QString& xdgRoot);

// The App clock of the tests (AppClock in manual time).
struct TestClock {
  qint64 nowMs() const { return AppClock::nowMs(); }
  QDateTime now() const { return AppClock::now(); }
  void advance(qint64 ms) { AppClock::advance(ms); }
  // Sets the time; pending timers are dropped.
  void setNow(qint64 ms) { AppClock::useManualTime(ms); }
};
TestClock& testClock();

// Control calls of the API fake.
json apiControl(const std::string& method, const std::string& target, const json& body = nullptr);
void setState(const json& state);
// Requests the API fake received for one path ("/api/...").
json apiRequests(const std::string& path);
// Signature and header checks of every API request so far.
json apiChecks();
json logRecords();
// Forgets faults, records and checks of both fakes.
void resetFakes();

// Runs the event loop until pred holds (at most about 20 s of real time).
bool spinUntil(const std::function<bool()>& pred);

using apptest::syncAwait;

// Fixture: manual clock, fresh fakes, logged-out App, network "wifi".
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace svc
