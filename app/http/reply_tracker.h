#pragma once

// reply_tracker: the network replies in flight, so that the exit can end them.
//
// Requests are awaited by coroutines that own their network access manager.
// A coroutine still waiting when the event loop stops is never resumed, and
// its manager's transfer thread keeps working while the application object
// is destroyed under it. abortAll() (at exit, before the application object
// goes) aborts every reply in flight: each waiting coroutine resumes with a
// cancelled transfer, finishes, and its manager stops its thread. Replies
// started after abortAll() are aborted at once.
//
// App thread only.

class QNetworkReply;

namespace ReplyTracker {

void track(QNetworkReply* reply);
// Replies started and not finished yet.
int inFlight();
// Answers the number of replies it aborted.
int abortAll();
// For tests: forget the exit, start tracking afresh.
void resetForTesting();

}  // namespace ReplyTracker
