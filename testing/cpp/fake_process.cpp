/*
 * Starts a Python fake as a child process, learns its ports from the first line it prints, and
 * then talks to its control port over HTTP. The constructor builds the command line, wires pipes
 * to the child's stdin and stdout, forks and execs, then reads stdout until a newline or the
 * deadline; on any failure it stops the child and throws. stop() is the one teardown path, shared
 * by the destructor, move assignment and the constructor's failure path. Each control helper opens
 * a new connection, and expectJson turns any answer other than 200 into an exception.
 */
#include "fake_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "run_command.h"
#include "testing_dirs.h"

namespace lirra::testing {

namespace {

// Marks the descriptor -1 after closing it, so a second call closes nothing.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Waits until `pid` has ended, at most `limit`; true when reaped.
bool reapWithin(pid_t pid, int& status, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // WNOHANG polling every 2 ms lets the wait give up at the deadline; ECHILD counts as reaped
    // because no such child is left to wait for.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

FakeProcess::FakeProcess(const std::string& name, const std::vector<std::string>& args,
                         FakeOptions options)
    : host_(options.host), tls_(!options.tls.certFile.empty()) {
  // A name with a slash is taken as a script path as it stands; "cdn_fake" becomes
  // <testingDir>/fakes/cdn_fake.py.
  std::string script =
      name.find('/') != std::string::npos ? name : testingDir() + "/fakes/" + name + ".py";
  if (access(script.c_str(), R_OK) != 0) throw std::runtime_error("FakeProcess: no " + script);
  std::string python = findProgram("python3");
  if (python.empty()) throw std::runtime_error("FakeProcess: python3 not found in PATH");

  // -B: no __pycache__ written into the source tree. -S: no site-packages
  // (fakes use the standard library only), which also saves a tenth of a
  // second per start on machines whose site-packages import much.
  std::vector<std::string> argv = {python, "-B", "-S", script};
  if (options.commonArgs) {
    argv.insert(argv.end(), {"--host", options.host});
    if (tls_) {
      argv.insert(argv.end(),
                  {"--tls-cert", options.tls.certFile, "--tls-key", options.tls.keyFile});
    }
    if (options.verbose) argv.push_back("--verbose");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  // cargv points into the strings of argv, so argv must live until execv; both are built before
  // fork so the child allocates nothing.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // With O_CLOEXEC only the dup2 copies on descriptors 0 and 1 survive execv in the child; every
  // other pipe end closes at exec.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("FakeProcess: pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("FakeProcess: pipe failed");
  }
  // Taken before fork so the child can see that the parent died before prctl, when the death
  // signal would never come.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    throw std::runtime_error("FakeProcess: fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);  // the parent died before prctl
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(python.c_str(), cargv.data());
    // Reached only when execv failed; stop() then reports exit status 127.
    _exit(127);
  }
  // The parent closes the child's ends so that read sees end of file once the fake exits; closing
  // in[1] later, in stop(), ends the fake.
  close(in[0]);
  close(out[1]);
  pid_ = pid;
  stdinFd_ = in[1];
  int outFd = out[0];

  // Read the first line of stdout: "LISTENING <port> CONTROL <port>".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  std::string failure;
  while (line.find('\n') == std::string::npos) {
    // The wait left is recomputed on each turn, so the total stays within startTimeout: 10 ms
    // before a 60000 ms deadline, poll waits at most 10 ms, and a poll timeout loops back to the
    // deadline check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "no LISTENING line within " + std::to_string(options.startTimeout.count()) + " ms";
      break;
    }
    pollfd p{outFd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[256];
    ssize_t n = read(outFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file: the fake closed stdout or exited.
    if (n <= 0) {
      failure = "it exited before listening";
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  close(outFd);  // fakes write nothing more to stdout
  if (failure.empty()) {
    // Only the text before the first newline counts. "LISTENING 41234 CONTROL 41235" gives ports
    // 41234 and 41235; "LISTENING 41234" alone gives 41234 for both; a third word other than
    // CONTROL zeroes controlPort_ and fails the check below.
    std::istringstream words(line.substr(0, line.find('\n')));
    std::string listening, control;
    words >> listening >> port_;
    if (words >> control >> controlPort_) {
      if (control != "CONTROL") controlPort_ = 0;
    } else {
      controlPort_ = port_;  // a fake with its control routes on the service port
    }
    if (listening != "LISTENING" || port_ <= 0 || controlPort_ <= 0) {
      failure = "unexpected first line: " + line;
    }
  }
  if (!failure.empty()) {
    // stop() reaps the child first, so the message carries its wait status.
    int status = stop();
    throw std::runtime_error("FakeProcess " + name + ": " + failure + " (wait status " +
                             std::to_string(status) + ")");
  }
}

FakeProcess::~FakeProcess() {
  stop();
}

FakeProcess::FakeProcess(FakeProcess&& other) noexcept
    : pid_(other.pid_),
      stdinFd_(other.stdinFd_),
      host_(std::move(other.host_)),
      port_(other.port_),
      controlPort_(other.controlPort_),
      tls_(other.tls_) {
  // The moved-from object's destructor then finds pid -1 and leaves the running fake to this
  // object.
  other.pid_ = -1;
  other.stdinFd_ = -1;
}

FakeProcess& FakeProcess::operator=(FakeProcess&& other) noexcept {
  if (this != &other) {
    // This object's own fake is stopped first, or it would keep running with no owner.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    stdinFd_ = std::exchange(other.stdinFd_, -1);
    host_ = std::move(other.host_);
    port_ = other.port_;
    controlPort_ = other.controlPort_;
    tls_ = other.tls_;
  }
  return *this;
}

int FakeProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // SIGTERM gives the fake the grace period to exit; after that comes SIGKILL and a blocking
  // waitpid, repeated while interrupted by a signal.
  kill(pid_, SIGTERM);
  if (!reapWithin(pid_, status, grace)) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stdinFd_);
  pid_ = -1;
  return status;
}

std::string FakeProcess::url(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + hostForUrl(host_) + ":" +
         std::to_string(port_) + std::string(path);
}

HttpResponse FakeProcess::control(std::string_view method, std::string_view target,
                                  std::string_view body) const {
  // When the control routes share the service port, that port speaks TLS, which this plain-HTTP
  // connection cannot reach.
  if (tls_ && controlPort_ == port_) {
    throw std::runtime_error("FakeProcess: this fake has no plain-HTTP control port");
  }
  // A fake that serves many connections at once on a busy machine can take
  // seconds to get to its control port.
  HttpConnection c(host_, controlPort_, std::chrono::seconds(30));
  Headers headers = {{"Connection", "close"}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return c.request(method, target, headers, body);
}

namespace {

nlohmann::json expectJson(const HttpResponse& r, std::string_view what) {
  if (r.status != 200) {
    throw std::runtime_error("FakeProcess: " + std::string(what) + " answered " +
                             std::to_string(r.status) + ": " + r.body);
  }
  return nlohmann::json::parse(r.body);
}

}  // namespace

void FakeProcess::setFault(const nlohmann::json& fault) const {
  // A string is sent as JSON text verbatim; any other value is serialized.
  std::string body = fault.is_string() ? fault.get<std::string>() : fault.dump();
  expectJson(control("POST", "/__control/faults", body), "setting a fault");
}

void FakeProcess::clearFaults() const {
  expectJson(control("DELETE", "/__control/faults"), "clearing faults");
}

void FakeProcess::reset() const {
  expectJson(control("POST", "/__control/reset"), "reset");
}

nlohmann::json FakeProcess::stats() const {
  return expectJson(control("GET", "/__control/stats"), "stats");
}

nlohmann::json FakeProcess::requests(std::string_view path) const {
  std::string target = "/__control/requests";
  if (!path.empty()) {
    // Percent-encode everything but unreserved characters and '/'.
    static const char* hex = "0123456789ABCDEF";
    target += "?path=";
    for (unsigned char ch : path) {
      // The ch test keeps a NUL byte out of strchr, which would otherwise match the terminator.
      // Example: "/a b" becomes "/a%20b", with ch >> 4 and ch & 15 picking the two hex digits.
      if (std::isalnum(ch) || (ch && std::strchr("-._~/", ch))) {
        target += static_cast<char>(ch);
      } else {
        target += '%';
        target += hex[ch >> 4];
        target += hex[ch & 15];
      }
    }
  }
  return expectJson(control("GET", target), "requests");
}

}  // namespace lirra::testing
