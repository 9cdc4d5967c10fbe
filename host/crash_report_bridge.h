#pragma once

// The native end of the App's crash-report channel ("velmo_vexo"), which
// starts and feeds the crash and analytics kit (crashkit/):
//   "initVexo" {useNimbra, appId, ...}: with useNimbra true, starts the kit
//       with channel "appstore", the App's device id (also as the kit's user
//       id) and version "<version>.<build>", and answers true; otherwise
//       false, and every later call answers false too.
//   "postCatchedException" {crash_message, crash_detail, data}: hands the
//       App's caught error to the kit (category 5), which stores and sends
//       it as a record of type "107", and answers whether the kit took it
//       (false before a start).
// The start also gives the kit the main-thread runner of its emergency path,
// its life-cycle events from the application's state (focus lost: 5 then 1;
// regained: 2 then 4; start 3; quit 6) and the machine's connectivity for
// its reachability watch. At quit the kit's reports under way get up to 3 s.

#include <QObject>
#include <QStringList>
#include <cstdint>

namespace host {

void registerCrashReportChannel(QObject* context);
// The kit's reachability flags for connectivity results ("none" alone:
// not reachable).
uint32_t reachabilityFlagsFor(const QStringList& results);

}  // namespace host
