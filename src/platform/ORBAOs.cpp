// ORBAOs.cpp -- the platform layer's run-once step and its release text.
#include "platform/ORBAOs.h"

#include <atomic>

#include "platform/ORBAOsWin32.h"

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
