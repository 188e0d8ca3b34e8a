// Win32Wait.cpp -- the connection's wait over its sources and its client socket, by WaitForMultipleObjects.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "platform/sys/SysWait.h"

namespace {

constexpr uint32_t kItemsMax = kSysWaitItemsMax;
static_assert(kItemsMax <= MAXIMUM_WAIT_OBJECTS);

// A socket is told apart from an event handle by a bit that no handle has:
// handles have only 32 significant bits.
constexpr int64_t kSocketMark = int64_t{1} << 62;

bool IsSocket(SysWaitHandle h) { return (h & kSocketMark) != 0; }
SOCKET SocketOf(SysWaitHandle h) { return static_cast<SOCKET>(h & ~kSocketMark); }
HANDLE EventOf(SysWaitHandle h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

// The events through which this thread waits for its sockets, made on first
// use and kept for the thread's life: a connection waits many times a second.
struct SocketEvents {
  WSAEVENT Event[kItemsMax] = {};
  ~SocketEvents() {
    for (WSAEVENT& e : Event) {
      if (e != nullptr) WSACloseEvent(e);
    }
  }
  WSAEVENT Get(uint32_t i) {
    if (Event[i] == nullptr) Event[i] = WSACreateEvent();
    return Event[i];
  }
};
thread_local SocketEvents tSocketEvents;

uint8_t SocketLook(SOCKET s) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLIN;
  if (WSAPoll(&p, 1, 0) <= 0) return 0;
  uint8_t ev = 0;
  if ((p.revents & POLLIN) != 0) ev |= kSysWaitReadable;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ev |= kSysWaitGone;
  return ev;
}

// Waiting on an auto-reset event takes its signal: whatever is seen
// signalled is reported at once and not looked at again.
uint8_t EventLook(HANDLE h) {
  const DWORD r = WaitForSingleObject(h, 0);
  if (r == WAIT_OBJECT_0) return kSysWaitReadable;
  return r == WAIT_FAILED ? kSysWaitGone : 0;
}

// Ends a socket's event selection, which made it non-blocking: the
// connection's sends rely on a blocking socket bounded by its send time-out.
// 0 or the socket layer's error.
int SocketRestore(SOCKET s, WSAEVENT e) {
  WSAEventSelect(s, nullptr, 0);
  WSAResetEvent(e);
  u_long blocking = 0;
  return ioctlsocket(s, FIONBIO, &blocking) == 0 ? 0 : WSAGetLastError();
}

// Every item once, without waiting. True when one has something.
bool LookAll(SysWaitItem* items, uint32_t count) {
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    const SysWaitHandle h = items[i].Handle;
    if (h == kSysWaitNoHandle) continue;
    items[i].Events |= IsSocket(h) ? SocketLook(SocketOf(h)) : EventLook(EventOf(h));
    any = any || items[i].Events != 0;
  }
  return any;
}

}  // namespace

SysWaitHandle SysWaitSocket(int64_t socket) { return socket < 0 ? kSysWaitNoHandle : (socket | kSocketMark); }

int SysWaitAny(SysWaitItem* items, uint32_t count, uint32_t timeoutMs) {
  if (count > kItemsMax) return ERROR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < count; ++i) items[i].Events = 0;
  if (LookAll(items, count) || timeoutMs == 0) return 0;

  HANDLE handles[kItemsMax];
  uint32_t owner[kItemsMax];
  DWORD n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const SysWaitHandle h = items[i].Handle;
    if (h == kSysWaitNoHandle) continue;
    if (IsSocket(h)) {
      WSAEVENT e = tSocketEvents.Get(i);
      if (e == nullptr || WSAEventSelect(SocketOf(h), e, FD_READ | FD_CLOSE | FD_ACCEPT) != 0) {
        const int err = WSAGetLastError();
        for (uint32_t k = 0; k < i; ++k) {
          if (items[k].Handle != kSysWaitNoHandle && IsSocket(items[k].Handle)) {
            static_cast<void>(SocketRestore(SocketOf(items[k].Handle), tSocketEvents.Get(k)));
          }
        }
        return err != 0 ? err : ERROR_NOT_ENOUGH_MEMORY;
      }
      handles[n] = e;
    } else {
      handles[n] = EventOf(h);
    }
    owner[n++] = i;
  }
  const DWORD r = n == 0 ? (Sleep(timeoutMs), WAIT_TIMEOUT) : WaitForMultipleObjects(n, handles, FALSE, timeoutMs);
  const DWORD waitErr = r == WAIT_FAILED ? GetLastError() : 0;
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n && !IsSocket(items[owner[r - WAIT_OBJECT_0]].Handle)) {
    items[owner[r - WAIT_OBJECT_0]].Events |= kSysWaitReadable;  // its signal is taken by the wait
  }
  // A socket that cannot be given back was closed meanwhile: the look below
  // reports it gone, and its read says why.
  for (uint32_t i = 0; i < count; ++i) {
    const SysWaitHandle h = items[i].Handle;
    if (h == kSysWaitNoHandle || !IsSocket(h)) continue;
    static_cast<void>(SocketRestore(SocketOf(h), tSocketEvents.Get(i)));
  }
  if (waitErr != 0) return static_cast<int>(waitErr);
  LookAll(items, count);
  return 0;
}

// The default clock tick of 64 per second.
const uint32_t kSysWaitStepUs = 15625;

// The system's waits count whole milliseconds: a shorter wait is one of them.
int SysWaitAnyUs(SysWaitItem* items, uint32_t count, uint32_t timeoutUs) {
  return SysWaitAny(items, count, timeoutUs / 1000u + (timeoutUs % 1000u != 0 ? 1u : 0u));
}
