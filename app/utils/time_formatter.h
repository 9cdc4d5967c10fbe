#pragma once

// Date and duration texts of the App. Fields are those of the date-time in
// its own zone (local, or UTC when it is UTC). Tokens not in the table of
// formatDate are copied unchanged, so separators are tokens too.

#include <QDateTime>
#include <QString>
#include <QStringList>

// Default tokens: yyyy - mm - dd   HH : nn : ss  ("2024-03-05 09:15:02").
QString formatDate(const QDateTime& time,
                   const QStringList& formats = {"yyyy", "-", "mm", "-", "dd", " ", "HH", ":", "nn",
                                                 ":", "ss"});
// The local date "yyyy-mm-dd" of ms since the epoch; out-of-range values
// count as 0.
QString formatDateByMs(qint64 ms);
// Minutes and seconds of a duration, hours dropped, sign dropped ("03:07").
QString formatProgressStr(qint64 ms);
// The start of the current local day (AppClock), in ms and in seconds.
qint64 midNightMillisecondsSinceEpoch();
qint64 midNightTimestamp();
