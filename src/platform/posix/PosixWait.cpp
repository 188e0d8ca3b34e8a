// PosixWait.cpp -- the connection's wait over its sources and its client socket, by poll().
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/sys/SysWait.h"

namespace {

constexpr uint32_t kItemsMax = kSysWaitItemsMax;

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// A thread's default timer slack.
const uint32_t kSysWaitStepUs = 50;

SysWaitHandle SysWaitSocket(int64_t socket) { return socket < 0 ? kSysWaitNoHandle : socket; }

int SysWaitAny(SysWaitItem* items, uint32_t count, uint32_t timeoutMs) {
  const uint64_t us = static_cast<uint64_t>(timeoutMs) * 1000u;
  return SysWaitAnyUs(items, count, us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us));
}

int SysWaitAnyUs(SysWaitItem* items, uint32_t count, uint32_t timeoutUs) {
  if (count > kItemsMax) return EINVAL;
  pollfd fds[kItemsMax]{};
  for (uint32_t i = 0; i < count; ++i) {
    items[i].Events = 0;
    // poll() skips negative descriptors, which is what an absent handle is.
    fds[i].fd = items[i].Handle < 0 ? -1 : static_cast<int>(items[i].Handle);
    fds[i].events = POLLIN;
  }
  const int64_t deadline = MonotonicUs() + timeoutUs;
  int n;
  for (;;) {
    const int64_t left = deadline - MonotonicUs();
    timespec ts{};
    if (left > 0) {
      ts.tv_sec = static_cast<time_t>(left / 1000000);
      ts.tv_nsec = static_cast<long>(left % 1000000) * 1000;
    }
    n = ppoll(fds, count, &ts, nullptr);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return errno;
  for (uint32_t i = 0; i < count; ++i) {
    const short r = fds[i].revents;
    if ((r & POLLIN) != 0) items[i].Events |= kSysWaitReadable;
    if ((r & (POLLHUP | POLLERR | POLLNVAL)) != 0) items[i].Events |= kSysWaitGone;
  }
  return 0;
}
