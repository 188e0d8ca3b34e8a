// PlatformInit.cpp -- the platform layer's run-once steps: release text, OS identification, socket layer start.
#include "platform/PlatformInit.h"

#include <atomic>

#include "platform/Log.h"
#include "platform/OsVersion.h"
#include "platform/sys/SysSocket.h"
#include "platform/sys/SysSystem.h"

namespace {
constexpr const char* kLogModule = "ORBAOsWin32";
}  // namespace

namespace {

constexpr uint32_t kReleaseTextSize = 20;
char gReleaseTextStorage[kReleaseTextSize + 1];

// Release of the platform layer: X.<major>.<minor>.<patch>.
constexpr char kReleaseLetter = 'X';
constexpr uint32_t kReleaseParts[] = {4, 20, 3};

// Set once during start-up, before other threads exist.
std::atomic<bool> gRunOnceDone{false};

}  // namespace

StrBuf ORBAOsReleaseText{kReleaseTextSize, 0, gReleaseTextStorage};

void ORBAOsRunOnceDo() {
  if (gRunOnceDone.load()) {
    return;
  }
  ORBAStrBufReset(&ORBAOsReleaseText);
  ORBAStrBufCharCat(&ORBAOsReleaseText, kReleaseLetter);
  for (uint32_t part : kReleaseParts) {
    ORBAStrBufCharCat(&ORBAOsReleaseText, '.');
    ORBAStrBufUDecCat(&ORBAOsReleaseText, part);
  }
  if (!ORBAOsWin32RunOnceDone()) {
    (void)ORBAOsWin32RunOnceDo();  // its callers do not use the socket layer's status
  }
  gRunOnceDone.store(true);
}

bool ORBAOsRunOnceDone() { return gRunOnceDone.load(); }

// A peer that has gone never ends the process: the socket services send so
// that no signal is raised.
StatusCode ORBAOsCommWin32WsaInit() {
  constexpr const char* kFn = "ORBAOsCommWin32WsaInit()";
  uint16_t version = 0;
  const int err = SysSocketLayerStart(&version);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "WSAStartup()");
    return ORBA_ST_OS_ERROR;
  }
  if (version != 0x0002) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Cannot find WinSock DLL support for version %d.%d", kFn, 2, 0);
    SysSocketLayerStop();
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

void ORBAOsWin32BrokenPipeIgnore() {
  const int err = SysSystemBrokenPipeIgnore();
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, "ORBAOsWin32BrokenPipeIgnore()", err, "sigaction(SIGPIPE)");
  }
}

namespace {
// Written during start-up before other threads exist; atomic so that a late
// reader on another thread sees a settled value.
std::atomic<bool> gWin32RunOnceDone{false};
StatusCode gWin32RunOnceStatus = ORBA_ST_OK;
}  // namespace

StatusCode ORBAOsWin32RunOnceDo() {
  if (gWin32RunOnceDone.load()) {
    return gWin32RunOnceStatus;
  }
  ORBAOsWin32OsVersionInfoFill();
  ORBAOsWin32IsWow64Check();
  gWin32RunOnceStatus = ORBAOsCommWin32WsaInit();
  // Marked also after a failed socket start, so that it is not retried.
  gWin32RunOnceDone.store(true);
  return gWin32RunOnceStatus;
}

bool ORBAOsWin32RunOnceDone() { return gWin32RunOnceDone.load(); }
