#pragma once

// The native end of the App's crash-report channel ("velmo_vexo"), which
// starts and feeds the crash and analytics kit (crashkit/):
//   "initVexo" {useNimbra, appId}: with useNimbra true, switches the bridge
//       on and starts the kit with channel "appstore", the App's device id
//       (also as the kit's user id) and version "<version>.<build>", and
//       answers true; with false switches it off and answers false (a kit
//       already started keeps running, but nothing more reaches it).
//   While the bridge is off every other method does nothing and answers
//   false; while it is on each answers true:
//   "postCatchedException" {crash_message, crash_detail, crash_data}: hands
//       the App's caught error to the kit (category 5), which stores and
//       sends it as a record of type "107" with crash_data as its user map.
//   "setUserId" {userId}, "setUserTag" {userTag}: the kit's user values
//       "userId" and "userTag".
//   "putUserData" {key, value}: the user value key = value, when neither
//       is empty.
//   "log" {level, tag, log}: "level==<level>==log==<log>" and a line feed in
//       the kit's log, at the kit's level 3 under the tag.
//   Any other method: not implemented.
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
