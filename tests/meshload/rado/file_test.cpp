// File helpers: UTF-8 path wrappers, the r+b handle with flush to the device,
// and dismiss, which removes trees without following symbolic links.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "rado/file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lirra::testing::TempDir;

// Writes in binary mode so the bytes reach the file unchanged. The stream flushes and closes when
// out leaves scope, so the data is on disk before the caller reads it back.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Reads the whole file as raw bytes. A missing file gives an empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat so a symbolic link counts as present in its own right, whatever it points to.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs body in a child process without the right to bypass permissions (as
// the unprivileged user "nobody" when the tests run as root, for which
// permission bits mean nothing) and returns its exit status.
int unprivileged(const std::string& dir, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Only a root process drops its rights. The directory is first given to the new owner so the
    // child can still create and remove entries in it. A failed step exits with 100, a code none
    // of the bodies return.
    if (geteuid() == 0) {
      if (chown(dir.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(100);
    }
    // _exit ends the child without running atexit handlers or static destructors it shares with
    // the parent.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports 200, which, like 100, fails the callers' check for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(Files, PathWrappersPassBytesAndErrno) {
  TempDir tmp;
  // The name mixes CJK letters, a space and an umlaut, so every wrapper must pass the UTF-8 bytes
  // through unchanged.
  const std::string name = tmp.file("歌曲 ä.mp3");
  FILE* fp = p2p::rado::file::utf8fopen(name.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  std::fputs("hello", fp);
  std::fclose(fp);

  struct stat st {};
  EXPECT_EQ(p2p::rado::file::utf8stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(fs::exists(fs::u8path(name)));
  EXPECT_EQ(p2p::rado::file::utf8access(name.c_str(), F_OK), 0);
  DIR* dir = p2p::rado::file::utf8opendir(tmp.path().c_str());
  ASSERT_NE(dir, nullptr);
  closedir(dir);
  EXPECT_EQ(p2p::rado::file::utf8remove(name.c_str()), 0);

  // errno is cleared first, so the ENOENT check proves that utf8stat itself set it.
  errno = 0;
  EXPECT_EQ(p2p::rado::file::utf8stat(name.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(p2p::rado::file::utf8access(name.c_str(), F_OK), -1);
  EXPECT_EQ(p2p::rado::file::utf8remove(name.c_str()), -1);
  EXPECT_EQ(p2p::rado::file::utf8opendir(name.c_str()), nullptr);
  EXPECT_EQ(p2p::rado::file::utf8fopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(p2p::rado::file::utf8access(nullptr, F_OK), -1);
}

TEST(Files, HandleOpensExistingFilesOnlyAndFlushes) {
  TempDir tmp;
  const std::string name = tmp.file("data");
  // A missing file yields null, and the next check shows that open did not create it.
  EXPECT_EQ(p2p::rado::file::open(name), nullptr);
  EXPECT_FALSE(exists(name));

  writeFile(name, "0123456789");
  p2p::rado::file::File* f = p2p::rado::file::open(name);
  ASSERT_NE(f, nullptr);
  // The handle exposes its FILE* as fp. Seeking to offset 2 and writing "ab" overwrites "23" in
  // place, giving "01ab456789".
  ASSERT_EQ(std::fseek(f->fp, 2, SEEK_SET), 0);
  std::fputs("ab", f->fp);
  // Written through to the file by flush, before the handle is closed.
  EXPECT_EQ(p2p::rado::file::flush(f), 0);
  EXPECT_EQ(readFile(name), "01ab456789");
  std::fputs("c", f->fp);
  // The write position is now offset 4, so "c" replaces "4", and sync writes it through:
  // "01abc56789".
  EXPECT_EQ(p2p::rado::file::sync(f), 0);
  EXPECT_EQ(readFile(name), "01abc56789");
  EXPECT_EQ(p2p::rado::file::close(f), 0);

  // A null handle, or a File with no open stream, makes close, flush and sync return 1.
  EXPECT_EQ(p2p::rado::file::close(nullptr), 1);
  EXPECT_EQ(p2p::rado::file::flush(nullptr), 1);
  EXPECT_EQ(p2p::rado::file::sync(nullptr), 1);
  p2p::rado::file::File empty;
  EXPECT_EQ(p2p::rado::file::flush(&empty), 1);
}

TEST(Files, DismissRemovesTreesFilesAndNothingElse) {
  TempDir tmp;
  // dismiss returns 1 when nothing exists at the path and 0 once the path is gone.
  EXPECT_EQ(p2p::rado::dismiss(tmp.file("missing")), 1);

  writeFile(tmp.file("plain"), "x");
  EXPECT_EQ(p2p::rado::dismiss(tmp.file("plain")), 0);
  EXPECT_FALSE(exists(tmp.file("plain")));

  // Nested directories, an empty directory and a dotfile must all go in one call.
  fs::create_directories(tmp.file("tree/a/b/c"));
  fs::create_directories(tmp.file("tree/empty"));
  writeFile(tmp.file("tree/a/f1"), "1");
  writeFile(tmp.file("tree/a/b/c/f2"), "2");
  writeFile(tmp.file("tree/.hidden"), "3");
  EXPECT_EQ(p2p::rado::dismiss(tmp.file("tree")), 0);
  EXPECT_FALSE(exists(tmp.file("tree")));
}

TEST(Files, DismissNeverFollowsSymbolicLinks) {
  TempDir tmp;
  fs::create_directories(tmp.file("outside/keep"));
  writeFile(tmp.file("outside/keep/song"), "precious");
  fs::create_directories(tmp.file("res"));
  // Links inside res point outside it; removing res must unlink them without descending into their
  // targets.
  fs::create_directory_symlink(tmp.file("outside"), tmp.file("res/link"));
  fs::create_symlink(tmp.file("outside/keep/song"), tmp.file("res/filelink"));

  // A link given directly is removed itself.
  fs::create_directory_symlink(tmp.file("outside"), tmp.file("toplink"));
  EXPECT_EQ(p2p::rado::dismiss(tmp.file("toplink")), 0);
  EXPECT_FALSE(exists(tmp.file("toplink")));

  EXPECT_EQ(p2p::rado::dismiss(tmp.file("res")), 0);
  EXPECT_FALSE(exists(tmp.file("res")));
  // The unchanged content shows that neither link was followed.
  EXPECT_EQ(readFile(tmp.file("outside/keep/song")), "precious");
}

TEST(Files, DismissReportsWhatStays) {
  TempDir tmp;
  const std::string base = tmp.path();
  // An unlistable directory: nothing removed, 1.
  int status = unprivileged(base, [&] {
    fs::create_directories(base + "/locked/inner");
    writeFile(base + "/locked/inner/f", "x");
    // Mode 0300 allows write and search but not read, so the directory cannot be listed and
    // nothing inside it can be found to remove.
    chmod((base + "/locked").c_str(), 0300);
    int r = p2p::rado::dismiss(base + "/locked");
    chmod((base + "/locked").c_str(), 0700);
    if (r != 1) return 1;
    return exists(base + "/locked/inner/f") ? 0 : 2;
  });
  EXPECT_EQ(status, 0);

  // One file that cannot go: the others go, the directory and the file stay.
  status = unprivileged(base, [&] {
    fs::create_directories(base + "/part/stuck");
    writeFile(base + "/part/a", "a");
    writeFile(base + "/part/z", "z");
    writeFile(base + "/part/stuck/f", "f");
    // Mode 0500 takes away write permission, so f cannot be unlinked and stuck stays non-empty.
    // That a and z still go shows that dismiss keeps working after a failure and still returns 1.
    chmod((base + "/part/stuck").c_str(), 0500);
    int r = p2p::rado::dismiss(base + "/part");
    chmod((base + "/part/stuck").c_str(), 0700);
    if (r != 1) return 1;
    if (exists(base + "/part/a") || exists(base + "/part/z")) return 2;
    return exists(base + "/part/stuck/f") ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
