#pragma once

// The time-over check of the free listening time.
//
// showTimeOver(secondsLeft) runs on every countdown tick of
// ZelAdFreePlayModel (Store connects timeOverCheck to it):
//   - at 20 seconds left, for a listener without membership, the extension
//     information of entry 17 is fetched ahead (and cached);
//   - at 11 or more, or for a paid member, nothing more;
//   - below 1, for a listener who is no free member either: the extension
//     information of entry 17 (the cache serves it), then the unlock dialog
//     of kind runOutOfTime and the info line "ad"/"showProbeAnim4TimeDouble"
//     "显示提示续时弹框:true" (or false when another dialog was on top).
// The countdown reports 0 once per run-out, so one dialog opens.
//
// getContinueEntity(entry): the cached entity of that entry when it was
// fetched less than 30 whole seconds ago, else GET "/popup/extend/info"
// {"entry", "auto": 0}. An answer with code "200" and a readable "data" is
// stamped, cached and returned. A failed or refused request and a malformed
// answer give an empty entity (logged, not cached): the dialog still opens.
//
// Thread rule: App thread only.

#include <QtGlobal>

#include <QCoroTask>

#include "models/ad/entity/dialog_entity.h"

namespace DialogManage {

constexpr int kContinueEntry = 17;
constexpr qint64 kCacheSeconds = 30;

void showTimeOver(qint64 secondsLeft);
QCoro::Task<DialogEntity> getContinueEntity(int entry);
// Tests: forgets the cached entities; whether one is cached for the entry.
void clearContinueCache();
bool hasCachedEntity(int entry);

}  // namespace DialogManage
