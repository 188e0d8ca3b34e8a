// TapProcess.h -- end-to-end helpers for tarmo-tap: run a program with its output captured, scratch files, pcapng read back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "unit/PcapngTestRead.h"

// POSIX leaves it to the program to declare this; Start() copies it for the child.
extern char** environ;

namespace tarmo_e2e {

// The default value, Exit -1 and no output, is also what ProgramRun() returns when the program
// could not be started.
struct ProgramResult {
  int Exit = -1;  // exit code; -1 killed by a signal, -2 did not end in time
  std::string Out;
  std::string Err;
};

// A child process with standard output and error on pipes (standard input
// from /dev/null). Wait() collects both until it ends.
class ChildProcess {
 public:
  ChildProcess() = default;
  // The object owns a process and two descriptors. A copy would kill and close them a second time.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    // A child still running is killed and then reaped, so that neither a process nor a zombie
    // outlives the object.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(5));
    }
    CloseFds();
  }

  // Starts argv[0], looked up in PATH; argv must not be empty. Returns false if a pipe or the
  // process could not be made. Meant for one start per object, as a second would overwrite the
  // process id and descriptors of the first.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of other children, which would otherwise hold a write
    // end open and delay the end of file. The copies made by dup2 lose the flag, so the child
    // keeps its output.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // posix_spawnp wants writable char pointers. They point into this copy, which must not change
    // once they are taken.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy;
    for (char** e = environ; *e != nullptr; ++e) envCopy.emplace_back(*e);
    // Added after the inherited entries, not in their place: a name set in both appears twice.
    for (const std::string& e : env) envCopy.push_back(e);
    std::vector<char*> cenv;
    for (std::string& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends. While one is open, read() reports no end of file and
    // Wait() would run into its timeout.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
      // After a failed spawn the id is unspecified; -1 keeps Signal() and the destructor from
      // using it.
      pid_ = -1;
      CloseFds();
      return false;
    }
    return true;
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    // Once Reap() has run, pid_ is -1 and nothing is sent, so a process that got the same id later
    // is not hit.
    if (pid_ > 0) kill(pid_, sig);
  }

  // What it wrote so far (reads without waiting).
  const std::string& ErrSoFar() {
    // One call takes at most 64 KiB from each pipe, so callers that look for a text ask
    // repeatedly. The returned reference changes with the next call.
    Pump(0);
    return result_.Err;
  }

  // Reads until both pipes have ended, then collects the exit code. On timeout the child is killed
  // and the output so far comes back with Exit -2. A second call returns the same result.
  ProgramResult Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (outFd_ >= 0 || errFd_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        kill(pid_, SIGKILL);
        Reap();
        // Set after Reap(), which has just stored -1 for the kill.
        result_.Exit = -2;
        CloseFds();
        return result_;
      }
      Pump(static_cast<int>(left));
    }
    Reap();
    return result_;
  }

 private:
  void Pump(int timeoutMs) {
    // poll() ignores negative descriptors, so a pipe already closed simply drops out.
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const int n = poll(p, 2, timeoutMs);
    // Nothing ready, or a signal came in between. Wait() works out the time left and calls again.
    if (n <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN. The read must still
      // happen, as its 0 is what closes the descriptor.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int& fd = i == 0 ? outFd_ : errFd_;
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result_.Out : result_.Err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // End of file or a real error closes the pipe; an interrupted read is left for the next
        // round.
        close(fd);
        fd = -1;
      }
    }
  }
  void Reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    result_.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  void CloseFds() {
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    // With -1 in place, a second call closes nothing and the loop in Wait() ends.
    outFd_ = errFd_ = -1;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  ProgramResult result_;
};

inline ProgramResult ProgramRun(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                const std::vector<std::string>& env = {}) {
  ChildProcess p;
  if (!p.Start(argv, env)) return ProgramResult{};
  return p.Wait(timeout);
}

// tarmo-tap with these arguments.
inline std::vector<std::string> TapArgs(std::vector<std::string> args) {
  // TARMO_TAP_PATH is a macro that has to be defined when compiling.
  args.insert(args.begin(), TARMO_TAP_PATH);
  return args;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Blank lines are kept and a final line end adds none: "a\n\nb\n" gives "a", "" and "b". An
  // empty text gives no lines.
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// tshark's field output for a capture file, one line per packet, fields split by '|'.
inline ProgramResult TsharkFields(const std::string& file, const std::vector<std::string>& fields,
                                  const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"tshark", "-n", "-r", file, "-T", "fields", "-E", "separator=|"};
  for (const std::string& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  return ProgramRun(argv, std::chrono::seconds(60));
}

// Empty fields are kept: "0||3" gives "0", "" and "3", and an empty line gives one empty field.
inline std::vector<std::string> FieldsOf(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t bar = line.find('|', at);
    out.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a signed char from 0x80 up could be negative and index before the digits.
  // 0xc4 gives "c4".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A scratch directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarmo-tap-e2e-XXXXXX";
    // If mkdtemp fails the path stays empty, and the destructor then removes nothing.
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) (void)ProgramRun({"rm", "-rf", path_}, std::chrono::seconds(10));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline pcapng_test::Bytes FileBytes(const std::string& path) {
  // A file that cannot be opened gives no bytes, so callers may poll before it exists.
  std::ifstream in(path, std::ios::binary);
  return pcapng_test::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Enhanced packet blocks in a file written so far (blocks are written whole).
inline size_t PacketsIn(const std::string& path) {
  const pcapng_test::Bytes b = FileBytes(path);
  size_t n = 0, at = 0;
  while (at + 12 <= b.size()) {
    const uint32_t total = pcapng_test::Get32(b, at + 4);
    // Stops at a block not yet complete, or at a length too short to move on with.
    if (total < 12 || at + total > b.size()) break;
    n += pcapng_test::Get32(b, at) == 6 ? 1 : 0;
    at += total;
  }
  return n;
}

}  // namespace tarmo_e2e
