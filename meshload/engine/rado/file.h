#pragma once

// File access by UTF-8 path, a minimal buffered file handle and the
// recursive removal of a path.
//
// Linux file names are bytes and our paths are UTF-8 already, so the path
// wrappers hand the bytes to the C library unchanged; they exist so that all
// file access by path goes through one place. A null path is the empty path.
// Results and errno are the C library's. Nothing here keeps shared state:
// every function may run on any thread, but one File belongs to one thread
// at a time.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace p2p::rado {

namespace file {

FILE* utf8fopen(const char* path, const char* mode);
int utf8stat(const char* path, struct stat* st);
DIR* utf8opendir(const char* path);
int utf8remove(const char* path);
int utf8access(const char* path, int mode);
// utf8fopen that never follows a symbolic link at the path's last
// component (ELOOP then): the engine's writes never land through a link.
// With `exclusive` whatever lies at the path (a file, a link) is removed
// and the file is created anew (O_EXCL), never reused.
FILE* fopenNoFollow(const char* path, const char* mode, bool exclusive = false);
// The open(2) flags of an fopen mode ("r", "w+b", "a", ...), or -1.
int openFlagsOf(const char* mode);

// One C stream, opened for reading and writing ("r+b": the file must exist
// and keeps its content).
struct File {
  FILE* fp = nullptr;
};

// A new handle, or null (nothing allocated) when the file cannot be opened;
// never creates a file.
File* open(std::string path);
// 1 for a null handle; otherwise closes the stream, frees the handle, 0.
int close(File* f);
// Flushes the stream and fsyncs its descriptor: 0 on success, 1 for a null
// handle, a handle without stream or a failed step.
int flush(File* f);
int sync(File* f);

}  // namespace file

// Removes path and everything under it without following symbolic links: a
// link is removed itself, never what it points to. 0 when everything went,
// 1 when anything stayed (entries that could be removed are removed).
int dismiss(const std::string& path);

}  // namespace p2p::rado
