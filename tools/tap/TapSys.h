// TapSys.h -- the few system services of tarmo-tap, implemented once for Linux (TapSysPosix.cpp) and once for Windows (TapSysWin32.cpp).
//
// The tool links none of the server's platform code; its logic calls only
// these. Sockets and output files are plain ints: descriptors on Linux; on
// Windows a SOCKET (which has 32 significant bits) and a C runtime descriptor.
// Error numbers are the platform's own: errno on Linux, a Win32 or Winsock
// code on Windows; TapSysErrorText turns either into the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Status.h"

// ------------------------------------------------------------------ errors

// The system's text for an error number ("Connection refused").
std::string TapSysErrorText(int err);
// The system's error of the last failed C library call, such as a write to
// standard output (errno; on Windows the system code the C runtime kept).
[[nodiscard]] int TapSysLastError();
// Error numbers the tool names itself.
[[nodiscard]] int TapSysErrorConnectionRefused();
[[nodiscard]] int TapSysErrorTimedOut();
// The reader of the output closed its end (EPIPE; a broken or closing pipe).
[[nodiscard]] bool TapSysErrorIsReaderGone(int err);
// The peer reset the connection.
[[nodiscard]] bool TapSysErrorIsReset(int err);

// ------------------------------------------------------------------ time and randomness

// Milliseconds of a clock that never steps back.
[[nodiscard]] uint64_t TapSysNowMs();
// Broken-down UTC time of a time_t.
[[nodiscard]] StatusCode TapSysUtcTime(time_t t, struct tm* out);
// Microseconds since 1970 (UTC) of the wall clock.
[[nodiscard]] uint64_t TapSysWallClockUs();
// Broken-down local time of a time_t (the zone of the process).
[[nodiscard]] StatusCode TapSysLocalTime(time_t t, struct tm* out);
// Bytes from the system's cryptographic random source.
[[nodiscard]] StatusCode TapSysRandomFill(uint8_t* out, size_t length, int* err);

// ------------------------------------------------------------------ stop requests

// From here on, the user's request to stop (SIGINT, SIGTERM, SIGHUP; on
// Windows Ctrl-C, Ctrl-Break, closing the console window) makes *stopFd
// readable instead of ending the process; a closed output pipe is an error
// of its write, not a signal. Call once, after TapSysNetStartup.
[[nodiscard]] StatusCode TapSysStopSetup(int* stopFd, int* err);
// Waits at most timeoutMs for a stop request; true when one came (-1: a plain sleep).
[[nodiscard]] bool TapSysStopWait(int stopFd, int timeoutMs);
// True once a stop was requested (-1: never).
[[nodiscard]] bool TapSysStopRequested(int stopFd);

// ------------------------------------------------------------------ network

// Once per process before any socket (WSAStartup on Windows).
[[nodiscard]] StatusCode TapSysNetStartup(int* err);

// One address of a host, as the resolver gave it.
struct TapSysAddress {
  int Family;
  int Protocol;
  uint32_t Length;
  alignas(8) uint8_t Bytes[128];  // a sockaddr_storage
};

// The TCP addresses of host and port; ipVersion 4 or 6 keeps to that family,
// 0 takes both. ORBA_ST_OS_ERROR with *why the resolver's reason.
[[nodiscard]] StatusCode TapSysResolve(const std::string& host, uint16_t port, int ipVersion,
                                       std::vector<TapSysAddress>* out, std::string* why);

// A non-blocking TCP connection to a (TCP_NODELAY set), waiting until
// deadlineMs (TapSysNowMs) for it. ORBA_ST_OK with *fd; ORBA_ST_NOTHING when
// a stop was requested first; ORBA_ST_OS_ERROR with *err (timed out included).
[[nodiscard]] StatusCode TapSysConnect(const TapSysAddress& a, int stopFd, uint64_t deadlineMs, int* fd, int* err);

// Sends some of the bytes, waiting at most timeoutMs for room: ORBA_ST_OK with
// *sent > 0, or ORBA_ST_OS_ERROR with *err (timed out included).
[[nodiscard]] StatusCode TapSysSend(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs, size_t* sent,
                                    int* err);

// Takes what has arrived, without waiting: ORBA_ST_OK with *got > 0;
// ORBA_ST_PEER_CLOSED at the end of the stream; ORBA_ST_NOTHING when nothing
// is there; ORBA_ST_OS_ERROR with *err.
[[nodiscard]] StatusCode TapSysRecv(int fd, uint8_t* buffer, size_t room, size_t* got, int* err);

// Waits at most timeoutMs for fd to have something (data, end, error) or
// for a stop request. ORBA_ST_OK with *fdReady (false: time-out, stop or an
// interrupting signal); ORBA_ST_OS_ERROR with *err.
[[nodiscard]] StatusCode TapSysWait(int fd, int stopFd, int timeoutMs, bool* fdReady, int* err);

// Shuts the connection down and closes it.
void TapSysSocketClose(int fd);

// ------------------------------------------------------------------ listening (the pcap feed, --listen)

// A non-blocking TCP listener on a (Linux: address reuse; Windows: exclusive
// use of the port). ORBA_ST_OS_ERROR with *err.
[[nodiscard]] StatusCode TapSysListen(const TapSysAddress& a, int* fd, int* err);

// The port a listener is bound to (the system's choice for port 0).
[[nodiscard]] StatusCode TapSysBoundPort(int fd, uint16_t* port, int* err);

// A waiting connection, made non-blocking with a send buffer of sendBuffer
// bytes (0: the system's size and TCP_NODELAY, as a connection that
// TapSysConnect made): ORBA_ST_OK with *fd and *peer ("127.0.0.1:40001",
// "[::1]:40001"); ORBA_ST_NOTHING when none waits; ORBA_ST_OS_ERROR with *err.
[[nodiscard]] StatusCode TapSysAccept(int listenFd, uint32_t sendBuffer, int* fd, std::string* peer, int* err);

// Sends what the socket takes now, never waiting: ORBA_ST_OK with *sent (0
// when it is full); ORBA_ST_OS_ERROR with *err (the peer gone included).
[[nodiscard]] StatusCode TapSysSendNow(int fd, const uint8_t* data, size_t length, size_t* sent, int* err);

// ------------------------------------------------------------------ output

enum class TapSysStream { Out, Err };

// Opens the pcapng output for writing, in binary: create true makes or
// truncates a file; false opens what exists (a FIFO, a named pipe).
// *regularFile tells a file on disk from a pipe or a device.
[[nodiscard]] StatusCode TapSysOutputOpen(const std::string& path, bool create, int* fd, bool* regularFile, int* err);
// Standard output as the pcapng output: binary, so that no byte is changed.
[[nodiscard]] StatusCode TapSysStdoutBinary(int* fd, int* err);
void TapSysOutputClose(int fd);
void TapSysFileRemove(const std::string& path);

// The stream is an interactive terminal.
[[nodiscard]] bool TapSysIsTerminal(TapSysStream s);
// Standard error is a terminal that takes "\r\033[K" (erase the line) for the progress line.
[[nodiscard]] bool TapSysProgressTerminal();

struct TapSysIoVec {
  const void* Base;
  size_t Length;
};

// Writes some of the bytes of the pieces in order, in one call where the
// system has one, waiting for room as a blocking descriptor would.
// ORBA_ST_OK with *written > 0, or ORBA_ST_OS_ERROR with *err.
[[nodiscard]] StatusCode TapSysWriteGather(int fd, const TapSysIoVec* pieces, int count, size_t* written, int* err);
