#pragma once

// The crash courier: a short-lived process that sends a crash record at
// once, while the crashed process dies. Sending from the dying process
// itself (building the record, TLS, waiting on the job queue inside a
// signal handler) could deadlock on a lock the crashed thread holds; the
// handler only starts this program (vfork, execve) on the finished record
// file, and the courier does the rest as an ordinary program:
//
//   <program> --nimbra-crash-courier <record file>
//
// It locks the file (flock; the next start leaves a locked file alone and
// a file it holds is not taken by the courier), builds the record from it
// with the crashed run's facts (its application and user identifiers come
// from the file), sends a package of that record alone (cmd 631) and
// removes the file once the service accepted it. It stores nothing in the
// kit's store and applies nothing of the answer (the next run of the
// program owns the store); a record it could not send stays for the next
// start. A deadline (kDeadlineMs) ends it in any case.

#include <string>

namespace crashkit {

class NMBCrashCourier {
 public:
  static constexpr const char* kFlag = "--nimbra-crash-courier";
  static constexpr int kDeadlineMs = 30000;
  // This program sends its own crashes (it must handle kFlag first thing
  // in main by calling run).
  static void registerProgram(const std::string& program);
  // The courier's process: called first thing in main with argv[1] ==
  // kFlag and argv[2] the record. It closes what it inherited from the
  // crashed process beyond standard input, output and error (a listening
  // socket left open would keep a restarted program from its port),
  // unblocks the signals, makes the application object and runs.
  static int courierMain(int argc, char** argv);
  // The courier's run; the process's exit code (0 sent or nothing to do,
  // 1 not sent, 2 not a record of the crash folder). Needs a
  // QCoreApplication.
  static int run(const std::string& recordFile);
};

}  // namespace crashkit
