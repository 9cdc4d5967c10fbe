/*
 * Tests PropertyFile, which keeps a VideoProperty in a tagged binary file on disk. The golden
 * strings made with bytes() fix the exact encoding of a default and a filled property. The other
 * tests go through the public calls: Init loads a path, property() and clip() expose the held
 * values, the range getters and setters convert the clip's ranges, and SyncFile writes the values
 * back. Init returns 0 on success, 2 for a missing file (the held values are kept) and 22 for a
 * null path. The static beforeRename hook lets tests kill or count a write between writing the
 * temporary file and renaming it over the property.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "rado/heavy/PropertyFile.h"

namespace {

using enginetest::readFile;
using enginetest::TempDir;
using enginetest::writeFile;
using p2p::rado::heavy::PropertyFile;
using p2p::rado::heavy::range;
using p2p::rado::heavy::RangeInfo;
using p2p::rado::heavy::VekWriter;
using p2p::rado::heavy::VideoProperty;

// Each int is narrowed to char, so values above 127 such as 0xFF become single raw bytes.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// Uses the property's own writeTo, which gives the bytes SyncFile is expected to put on disk.
std::string encode(const VideoProperty& p) {
  VekWriter os;
  p.writeTo(os);
  return os.str();
}

// A fresh property, field by field: every field present, zeros as bare
// zero heads, tags from 15 on with two-byte heads.
const std::string kFreshClip = bytes({
    0x0A,                          // clip struct begin, tag 0
    0x1D, 0x00, 0x0C,              // 1: char array, element head, count 0
    0x2C, 0x3C,                    // 2, 3: zero
    0x4C, 0x5C, 0x6C, 0x7C, 0x8C,  // 4..8: sizes and times, zero
    0x99, 0x0C,                    // 9: empty list
    0xA9, 0x0C,                    // 10: empty list
    0x0B,                          // struct end
});
// The tests patch the last byte to change the clip count, and the byte three from the end to
// change the clip list's head.
const std::string kFreshHead = bytes({0x1C, 0x2D, 0x00, 0x0C, 0x3C, 0x4C, 0x59, 0x00, 0x01});
const std::string kFreshTail = bytes({
    0x6C,              // 6: zero
    0x79, 0x0C,        // 7: empty list of strings
    0x89, 0x0C,        // 8: empty list of int32
    0x96, 0x00,        // 9: empty string
    0xA9, 0x0C,        // 10: empty list of u8
    0xB9, 0x0C,        // 11
    0xC9, 0x0C,        // 12: empty list of clips
    0xD6, 0x00,        // 13: mime
    0xEC,              // 14: grade 0
    0xF6, 0x0F, 0x00,  // 15: cache tag
    0xF6, 0x10, 0x00,  // 16: file MD5
    0xF6, 0x11, 0x00,  // 17: extra information
});
// The clip is kept apart from head and tail so tests can insert a second clip between them.
const std::string kFresh = kFreshHead + kFreshClip + kFreshTail;

// A filled property and its bytes.
VideoProperty filled() {
  // The integer values are picked so that filledBytes covers the int8, int16 and int32 encodings
  // in one property.
  VideoProperty p;
  p.version = 5;
  p.setName("abc");
  p.field3 = -1;
  p.field4 = 300;
  auto& c = p.clipInfos[0];
  std::memcpy(c.clipName, "xy", 2);
  c.clipNameLength = 2;
  c.clipIndex = 9;  // never written: always 0
  c.clipFlags = 1;
  c.lastAccessTime = 1765800000;
  c.fileSize = 4194304;
  c.downloadedSize = 300;
  c.blockSize = 131072;
  c.downloadedRanges = {{0, 300}};
  p.field10 = {0, 7, 200};
  p.mime = "audio/mpeg";
  p.grade = 3;
  p.cacheTag = "t";
  p.fileMD5 = "0123456789abcdef0123456789abcdef";
  return p;
}

// Strings are appended as plain text after their length heads, so the expected characters stay
// readable.
std::string filledBytes() {
  std::string s = bytes({
      0x10, 0x05,                               // 1: 5 as int8
      0x2D, 0x00, 0x00, 0x03, 'a',  'b',  'c',  // 2: "abc"
      0x30, 0xFF,                               // 3: -1 as int8
      0x41, 0x01, 0x2C,                         // 4: 300 as int16
      0x59, 0x00, 0x01,                         // 5: one clip
      0x0A, 0x1D, 0x00, 0x00, 0x02, 'x',  'y',
      0x2C,                                // 2: written as 0
      0x30, 0x01,                          // 3: 1
      0x42, 0x69, 0x3F, 0xF8, 0x40,        // 4: 1765800000 as int32
      0x52, 0x00, 0x40, 0x00, 0x00,        // 5: 4194304
      0x61, 0x01, 0x2C,                    // 6: 300
      0x71, 0x01, 0x2C,                    // 7: equal to 6
      0x82, 0x00, 0x02, 0x00, 0x00,        // 8: 131072
      0x99, 0x0C,                          // 9: no explicit blocks
      0xA9, 0x00, 0x01,                    // 10: one range
      0x0A, 0x1C, 0x21, 0x01, 0x2C, 0x0B,  // {0, 300}
      0x0B, 0x6C, 0x79, 0x0C, 0x89, 0x0C, 0x96, 0x00, 0xA9,
      0x00, 0x03, 0x0C, 0x00, 0x07, 0x01, 0x00, 0xC8,  // 10: 0, 7, 200 (two bytes)
      0xB9, 0x0C, 0xC9, 0x0C, 0xD6, 0x0A,
  });
  s += "audio/mpeg";
  s += bytes({0xE0, 0x03, 0xF6, 0x0F, 0x01, 't', 0xF6, 0x10, 0x20});
  s += "0123456789abcdef0123456789abcdef";
  s += bytes({0xF6, 0x11, 0x00});
  return s;
}

// Any change to field order, integer widths or heads in writeTo fails here first.
TEST(PropertyFile, EncodesTheGoldenBytes) {
  EXPECT_EQ(encode(VideoProperty()), kFresh);
  EXPECT_EQ(encode(filled()), filledBytes());
}

TEST(PropertyFile, WritesReadsAndRewritesTheSameBytes) {
  TempDir dir;
  const std::string path = dir / ".property";
  {
    PropertyFile f;
    EXPECT_EQ(f.Init(path.c_str()), 2);  // no file yet: start from the held values
    f.property() = filled();
    ASSERT_EQ(f.SyncFile(), 0);
  }
  // clipIndex is the only field of filled() that does not survive a write and read, so the
  // expected value clears it.
  VideoProperty want = filled();
  want.clipInfos[0].clipIndex = 0;
  const std::string written = readFile(path);
  EXPECT_EQ(written, filledBytes());
  // Only the others_read bit is checked; the other permission bits may differ.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);

  PropertyFile g;
  ASSERT_EQ(g.Init(path.c_str()), 0);
  // Comparing encodings instead of structs checks every encoded field without needing operator==
  // on VideoProperty.
  EXPECT_EQ(encode(g.property()), encode(want));
  EXPECT_EQ(g.property().nameText(), "abc");
  EXPECT_EQ(g.property().field10, (std::vector<uint8_t>{0, 7, 200}));
  ASSERT_NE(g.clip(), nullptr);
  EXPECT_EQ(g.clip()->fileSize, 4194304);
  EXPECT_EQ(g.GetDownloadedRanges(), (std::vector<range>{{0, 300}}));

  // The second SyncFile rewrites an existing file, and a separate object h reads it so nothing
  // comes from memory.
  g.clip()->downloadedSize = 600;
  g.SetDownloadedRanges({{0, 300}, {1000, 300}});
  ASSERT_EQ(g.SyncFile(), 0);
  PropertyFile h;
  ASSERT_EQ(h.Init(path.c_str()), 0);
  EXPECT_EQ(h.GetDownloadedRanges(), (std::vector<range>{{0, 300}, {1000, 300}}));
  EXPECT_EQ(h.clip()->downloadedSize, 600);
  // No temporary file is left beside the property.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Each malformed file must fail with a code other than 2 and 22, so a caller can tell a decoding
// failure from a missing file or a null path.
TEST(PropertyFile, InitResults) {
  TempDir dir;
  // A valid property of exactly n bytes, padded in the extra information.
  auto ofSize = [](size_t n) {
    VideoProperty p;
    const size_t base = encode(p).size();  // with an empty tag 17 (3 bytes)
    // Size check: the empty tag 17 took 3 bytes and the padded one takes 6 plus its length, so the
    // result is base - 3 + 6 + (n - base - 3) = n.
    p.extInfo.assign(n - base - 3, 'e');   // type 7 string: 2 + 4 + length
    std::string s = encode(p);
    EXPECT_EQ(s.size(), n);
    return s;
  };
  // Bytes 1 to 3 of kFresh are the empty name field, and they are replaced by a name of 128 or 129
  // bytes. The cases below accept 128 and reject 129.
  std::string name128 = kFresh, name129 = kFresh;
  name128.replace(1, 3, bytes({0x2D, 0x00, 0x01, 0x00, 0x80}) + std::string(128, 'n'));
  name129.replace(1, 3, bytes({0x2D, 0x00, 0x01, 0x00, 0x81}) + std::string(129, 'n'));
  std::string wrongList = kFresh;
  wrongList[kFreshHead.size() - 3] = 0x56;  // tag 5 as a string head
  std::string twoClips = kFreshHead + kFreshClip + kFreshClip + kFreshTail;
  // Init accepts a second clip once the count is patched to 2, but SyncFile later refuses to write
  // such a property.
  twoClips[kFreshHead.size() - 1] = 0x02;
  // A count byte of 0xFF must be rejected rather than read as a huge or negative count.
  std::string negativeCount =
      kFreshHead.substr(0, kFreshHead.size() - 1) + bytes({0xFF}) + kFreshClip + kFreshTail;
  // noTail stops after tags 6 and 7, and its later tags are optional, so it loads. noName lacks
  // the required tag 2 and fails.
  const std::string noTail = kFreshHead + kFreshClip + bytes({0x6C, 0x79, 0x0C});
  const std::string noName = bytes({0x1C, 0x3C, 0x4C});

  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"fresh", kFresh, true},
      {"empty file", "", false},
      {"1 MiB", ofSize(1048576), false},
      {"1 MiB less one byte", ofSize(1048575), true},
      {"name of 128 bytes", name128, true},
      {"name of 129 bytes", name129, false},
      {"clip list of another type", wrongList, false},
      {"negative clip count", negativeCount, false},
      {"two clips load", twoClips, true},
      {"no tags 8 to 17", noTail, true},
      {"no name field", noName, false},
      {"garbage", "\xff\xff\xff", false},
  };
  for (const Case& c : cases) {
    // Each case gets its own file, so one case's content cannot be read by another.
    const std::string path = dir / (std::string(c.name) + ".property");
    writeFile(path, c.content);
    PropertyFile f;
    const int rc = f.Init(path.c_str());
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.name;
    } else {
      EXPECT_NE(rc, 0) << c.name;
      EXPECT_NE(rc, 2) << c.name;
      EXPECT_NE(rc, 22) << c.name;
    }
  }
  PropertyFile none;
  // With no path at all, both Init and SyncFile return 22.
  EXPECT_EQ(none.Init(nullptr), 22);
  EXPECT_EQ(none.SyncFile(), 22);
}

// A failed decode must log the reader's message together with the file's path. Each case needs one
// captured line that holds both.
TEST(PropertyFile, DecodingErrorsAreLoggedWithTheReadersMessage) {
  TempDir dir;
  enginetest::LogCapture log;
  std::string name129 = kFresh;
  name129.replace(1, 3, bytes({0x2D, 0x00, 0x01, 0x00, 0x81}) + std::string(129, 'n'));
  std::string byteList = kFresh;
  // Tags 6 to 9 of the tail take 1 + 2 + 2 + 2 = 7 bytes, so this offset lands on tag 10's head,
  // as the ASSERT below confirms.
  const size_t tag10 = kFreshHead.size() + kFreshClip.size() + 7;
  ASSERT_EQ(byteList[tag10], static_cast<char>(0xA9));
  byteList.replace(tag10, 2, bytes({0xA9, 0x00, 0x01, 0x06, 0x00}));  // a string among the u8
  struct Case {
    std::string content, message;
  } cases[] = {
      {name129, "invalid size, tag: 2, type: 13, 0, size: 129"},
      {byteList, "read 'Short' type mismatch, tag: 0, get type: 6."},
      {bytes({0x1C, 0x3C}), "require field not exist, tag: 2"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = dir / std::to_string(i++);
    writeFile(path, c.content);
    PropertyFile f;
    EXPECT_NE(f.Init(path.c_str()), 0);
    bool seen = false;
    // Both the message and the path must appear on the same line.
    for (const std::string& line : log.lines()) {
      if (line.find(c.message) != std::string::npos && line.find(path) != std::string::npos)
        seen = true;
    }
    EXPECT_TRUE(seen) << c.message;
  }
}

// Files that end before tags 13 to 17 load those fields as empty values.
TEST(PropertyFile, FieldsWithoutTheNewerTagsLoadEmpty) {
  TempDir dir;
  const std::string path = dir / ".property";
  // The 13 bytes are tags 6 to 12 of the tail (1 + 2 + 2 + 2 + 2 + 2 + 2). The ASSERT confirms the
  // next byte is tag 13's head.
  const std::string upTo12 = kFreshHead + kFreshClip + kFreshTail.substr(0, 13);
  ASSERT_EQ(static_cast<unsigned char>(kFreshTail[13]), 0xD6u);
  writeFile(path, upTo12);
  PropertyFile f;
  // The object is filled first, so the checks below prove that Init clears these fields rather
  // than leaving the old values.
  f.property() = filled();
  ASSERT_EQ(f.Init(path.c_str()), 0);
  EXPECT_EQ(f.property().mime, "");
  EXPECT_EQ(f.property().grade, 0);
  EXPECT_EQ(f.property().cacheTag, "");
  EXPECT_EQ(f.property().fileMD5, "");
  EXPECT_EQ(f.property().extInfo, "");
}

// Calling Init again with the path already held does not reread the file. A new path replaces it.
// A missing file returns 2 but keeps the values and the path, so SyncFile creates the file.
TEST(PropertyFile, SamePathIsNotReadAgainAnotherPathReplacesIt) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "missing";
  writeFile(a, filledBytes());
  PropertyFile f;
  ASSERT_EQ(f.Init(a.c_str()), 0);
  writeFile(a, kFresh);
  ASSERT_EQ(f.Init(a.c_str()), 0);
  EXPECT_EQ(f.property().mime, "audio/mpeg");  // still the first content
  EXPECT_EQ(f.Init(b.c_str()), 2);
  EXPECT_STREQ(f.path(), b.c_str());
  EXPECT_EQ(f.property().mime, "audio/mpeg");  // a missing file keeps the values
  ASSERT_EQ(f.SyncFile(), 0);
  // The new file starts with field 1 as filled() writes it, which shows that the kept values were
  // written.
  EXPECT_EQ(readFile(b).substr(0, 2), bytes({0x10, 0x05}));
}

// With a clip count other than 1, clip() is null and the range getters are empty. The setter
// returns 0 but changes nothing. SyncFile returns 22, logs the problem and leaves the file
// untouched.
TEST(PropertyFile, ACountOtherThanOneClipIsNeverWritten) {
  TempDir dir;
  enginetest::LogCapture log;
  const std::string path = dir / ".property";
  std::string twoClips = kFreshHead + kFreshClip + kFreshClip + kFreshTail;
  twoClips[kFreshHead.size() - 1] = 0x02;
  writeFile(path, twoClips);
  PropertyFile f;
  ASSERT_EQ(f.Init(path.c_str()), 0);
  EXPECT_EQ(f.clip(), nullptr);
  EXPECT_TRUE(f.GetBlockRanges().empty());
  EXPECT_TRUE(f.GetDownloadedRanges().empty());
  EXPECT_EQ(f.SetDownloadedRanges({{0, 1}}), 0);
  // Two clips were loaded, so clipInfos[0] exists; the setter still left it unchanged.
  EXPECT_EQ(f.property().clipInfos[0].downloadedRanges.size(), 0u);
  EXPECT_EQ(f.SyncFile(), 22);
  EXPECT_EQ(readFile(path), twoClips);
  EXPECT_TRUE(log.saw("profile " + path + " clipInfos size not 1!!"));
  // Resetting to defaults brings back one clip, so the property can be written again and equals
  // kFresh.
  f.property().resetDefautlt();
  EXPECT_EQ(f.SyncFile(), 0);
  EXPECT_EQ(readFile(path), kFresh);
}

// The stored ranges are signed 64-bit values. The getter reads them bit for bit as unsigned and
// then clamps them. With N = 2^64 - 1, {10, -1} gets length N - 10, and {-2, 5} gets offset N - 1
// with length clamped to 1, so its end is N.
TEST(PropertyFile, RangeListsConvertBitForBitWithTheClamp) {
  PropertyFile f;
  f.clip()->blockRanges = {{0, 10}, {10, -1}, {-2, 5}};
  const std::vector<range> got = f.GetBlockRanges();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], range(0, 10));
  EXPECT_EQ(got[1].length, range::nlength - 10);
  EXPECT_EQ(got[1].end(), range::nlength);
  EXPECT_EQ(got[2].offset, range::nlength - 1);
  EXPECT_EQ(got[2].length, 1u);
  // The setter stores the clamped length back into the signed field.
  f.SetBlockRanges({{5, range::nlength}});
  ASSERT_EQ(f.clip()->blockRanges.size(), 1u);
  EXPECT_EQ(f.clip()->blockRanges[0].length,
            static_cast<int64_t>(range::nlength - 5));  // the clamped length
  f.SetBlockRanges({});
  EXPECT_TRUE(f.clip()->blockRanges.empty());
}

// The crash test's writer: ends the process with the new file written and
// synced but not yet renamed.
void killSelf(const char*) {
  // SIGKILL cannot be caught, so no cleanup runs after the temporary file is written.
  raise(SIGKILL);
}

// A forked child starts a SyncFile and is killed before the rename. The parent then checks that
// the old file is whole and still loads, and that a later write replaces it.
TEST(PropertyFile, AWriterKilledBeforeTheRenameLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / ".property";
  writeFile(path, filledBytes());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PropertyFile f;
    // Exit codes 3 and 4 tell a failed Init apart from a hook that did not kill the child; the
    // parent reports WEXITSTATUS.
    if (f.Init(path.c_str()) != 0) _exit(3);
    f.clip()->downloadedSize = 4194304;
    f.SetDownloadedRanges({{0, 4194304}});
    // The hook is static, but it is set only in the child process, so the parent's SyncFile below
    // runs without it.
    PropertyFile::beforeRename = &killSelf;
    f.SyncFile();
    _exit(4);  // not reached when the kill works
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(readFile(path), filledBytes());
  PropertyFile g;
  ASSERT_EQ(g.Init(path.c_str()), 0);
  EXPECT_EQ(g.clip()->downloadedSize, 300);
  // The next writer replaces the file whole.
  g.clip()->downloadedSize = 600;
  ASSERT_EQ(g.SyncFile(), 0);
  PropertyFile h;
  ASSERT_EQ(h.Init(path.c_str()), 0);
  EXPECT_EQ(h.clip()->downloadedSize, 600);
}

// Each hook call marks one SyncFile that reached the rename step.
int gRenames = 0;
void countRename(const char*) {
  ++gRenames;
}

// Rewriting the bytes the file already holds writes nothing (no syncs on the
// engine thread); a changed property, or a file removed or replaced by
// another writer meanwhile, is written again.
TEST(PropertyFile, AnUnchangedRewriteIsSkippedUnlessTheFileChanged) {
  TempDir dir;
  const std::string path = dir / ".property";
  PropertyFile f;
  EXPECT_EQ(f.Init(path.c_str()), 2);
  f.property() = filled();
  gRenames = 0;
  PropertyFile::beforeRename = &countRename;
  EXPECT_EQ(f.SyncFile(), 0);
  // The bytes are identical and the file is unchanged, so this SyncFile writes nothing and the
  // count stays at 1.
  EXPECT_EQ(f.SyncFile(), 0);
  EXPECT_EQ(gRenames, 1);
  f.clip()->downloadedSize = 600;
  EXPECT_EQ(f.SyncFile(), 0);
  EXPECT_EQ(gRenames, 2);

  // The file was removed, so the unchanged bytes must be written again.
  std::filesystem::remove(path);
  EXPECT_EQ(f.SyncFile(), 0);
  EXPECT_EQ(gRenames, 3);
  EXPECT_FALSE(readFile(path).empty());

  {
    // Another writer replaces the file. f's next SyncFile then writes again even though f's values
    // did not change, and its 600 replaces the other writer's 900.
    PropertyFile other;
    ASSERT_EQ(other.Init(path.c_str()), 0);
    other.clip()->downloadedSize = 900;
    EXPECT_EQ(other.SyncFile(), 0);
  }
  EXPECT_EQ(gRenames, 4);
  EXPECT_EQ(f.SyncFile(), 0);
  EXPECT_EQ(gRenames, 5);
  // The hook is cleared so later SyncFile calls in the process are not counted.
  PropertyFile::beforeRename = nullptr;
  PropertyFile g;
  ASSERT_EQ(g.Init(path.c_str()), 0);
  EXPECT_EQ(g.clip()->downloadedSize, 600);
}

// The property's path is a folder, so the rename fails. The folder's content is kept, and the
// directory holds only that folder, with no temporary file left.
TEST(PropertyFile, AFailedRewriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The property's path names a folder: the rename over it fails.
  const std::string path = dir / "taken";
  std::filesystem::create_directory(path);
  writeFile(path + "/keep", "x");
  PropertyFile f;
  EXPECT_NE(f.Init(path.c_str()), 0);
  EXPECT_NE(f.SyncFile(), 0);
  EXPECT_EQ(readFile(path + "/keep"), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // A folder that does not exist cannot take the temporary file.
  PropertyFile g;
  const std::string missing = dir / "no/such/.property";
  EXPECT_EQ(g.Init(missing.c_str()), 2);
  // SyncFile reports the errno of the failed temporary file, here ENOENT.
  EXPECT_EQ(g.SyncFile(), ENOENT);
}

}  // namespace
