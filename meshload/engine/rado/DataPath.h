// The rule for paths that a local caller names for the engine to write
// ("xfilepath", the header "xzopath") and the opens that go with it.
//
// A caller's path is written only when it lies, links resolved, strictly
// below a download folder: the cache folder of the engine's start, the
// cache folder of the download-task interface, or a folder of the local
// setting "fs/download_roots" (";"-separated). Within those it never names
// the engine's own files: nothing below the cache store (".hpfs"), nothing
// below a separate files folder (hp.conf's), none of the engine's files at
// the top of its files or cache folder (hp.conf, uuid1, hidden files such
// as the counters' ".localpro" and the ".haystack" index) and no
// ".property" side file anywhere. The side files the engine writes beside
// a download (`<path>.hpt`, `<path>.meta`) pass the same rule.

#pragma once

#include <cstdio>
#include <string>

namespace p2p::rado::datapath {

// 0 when `path` may be written for a local caller, else 403 with the
// reason in *why.
int check(const std::string& path, std::string* why = nullptr);

// check() for `path` and the side files written beside it.
int checkWithSideFiles(const std::string& path, std::string* why = nullptr);

// Opens `path` for a caller without following a link at its last component
// and checks the folder the open file really lies in (the folders on the
// way may have changed since check()). `mode` is an fopen mode ("r+b",
// "w+b"); with `exclusive` a file left at the path (or a link) is removed
// first and the file is created anew, never reused. Null with errno set
// when the open fails or the file lands outside the rule (EACCES).
FILE* openForCaller(const std::string& path, const char* mode, bool exclusive = false);

}  // namespace p2p::rado::datapath
