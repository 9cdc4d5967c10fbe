#pragma once

// The operation log's way to the log service: installs into LRLog a poster
// that sends a record's body with HttpUtils::postRawData (content type
// "application/x-www-form-urlencoded", the given proxy rule). The main
// window's start-up runs it before the first record.

void installLogPoster();
