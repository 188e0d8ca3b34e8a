// PosixSystem.h -- identification of the running Linux system (uname) and the process-wide signal set-up.
#pragma once

struct PosixSystemName {
  char SysName[65];
  char Release[65];
  char Machine[65];
};

// 0 or the system error number.
int PosixSystemNameGet(PosixSystemName* out);

// Ignores SIGPIPE for the whole process, so that a write to a closed pipe
// (standard output read by a program that has ended) fails with EPIPE instead
// of ending the process. 0 or the system error number.
int PosixSystemBrokenPipeIgnore();
