// PosixSystem.h -- identification of the running Linux system (uname).
#pragma once

struct PosixSystemName {
  char SysName[65];
  char Release[65];
  char Machine[65];
};

// 0 or the system error number.
int PosixSystemNameGet(PosixSystemName* out);
