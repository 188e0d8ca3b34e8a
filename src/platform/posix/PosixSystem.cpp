// PosixSystem.cpp -- identification of the running Linux system (uname), no Windows version, and the process-wide signal set-up (broken pipes, stop and reload signals).
#include "platform/sys/SysSystem.h"

#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>

int SysSystemNameGet(SysSystemName* out) {
  struct utsname u;
  if (uname(&u) != 0) {
    return errno;
  }
  std::snprintf(out->SysName, sizeof out->SysName, "%s", u.sysname);
  std::snprintf(out->Release, sizeof out->Release, "%s", u.release);
  std::snprintf(out->Machine, sizeof out->Machine, "%s", u.machine);
  return 0;
}

bool SysSystemIsWindows() { return false; }

int SysSystemVersionTrueGet(SysSystemVersion* /*out*/, SysSystemQueryStep* failedStep) {
  *failedStep = SysSystemQueryStep::Load;
  return ENOSYS;
}

int SysSystemVersionReportedGet(SysSystemVersion* /*out*/) { return ENOSYS; }

// A Linux process runs natively; there is no 32-bit emulation to detect.
int SysSystemIsWow64Get(bool* isWow64, SysSystemQueryStep* /*failedStep*/) {
  *isWow64 = false;
  return 0;
}

int SysSystemBrokenPipeIgnore() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) != 0 ? errno : 0;
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

// Blocked in this thread and, by inheritance, in every thread started later:
// only sigtimedwait takes them.
int SysSystemStopCatch() {
  const sigset_t set = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool SysSystemStopWait(uint32_t timeoutMs) {
  const sigset_t set = StopSignals();
  timespec ts{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, &ts) > 0;
}

namespace {

sigset_t RequestSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int SysSystemReloadCatch() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// To the process, not the thread: whichever thread waits takes it.
int SysSystemReloadRaise() { return kill(getpid(), SIGHUP) != 0 ? errno : 0; }

SysSystemRequest SysSystemRequestWait(uint32_t timeoutMs) {
  const sigset_t set = RequestSignals();
  timespec ts{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  const int sig = sigtimedwait(&set, nullptr, &ts);
  if (sig == SIGHUP) return SysSystemRequest::Reload;
  return sig > 0 ? SysSystemRequest::Stop : SysSystemRequest::None;
}
