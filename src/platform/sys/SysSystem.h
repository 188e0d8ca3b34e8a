// SysSystem.h -- identification of the running system and the process-wide signal set-up.
#pragma once

// What the system calls itself (on Linux the fields of uname).
struct SysSystemName {
  char SysName[65];
  char Release[65];
  char Machine[65];
};

// 0 or the system error number.
int SysSystemNameGet(SysSystemName* out);

// Ignores SIGPIPE for the whole process, so that a write to a closed pipe
// (standard output read by a program that has ended) fails with EPIPE instead
// of ending the process. 0 or the system error number (0 where there is no
// such signal).
int SysSystemBrokenPipeIgnore();
