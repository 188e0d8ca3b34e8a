// Status.h -- the one result type of every operation.
#pragma once

#include <cstdint>

// 0 is success, negative values are failures; 1 marks a complete protocol item.
enum StatusCode : int32_t {
  ORBA_ST_COMPLETE = 1,
  ORBA_ST_OK = 0,
  ORBA_ST_FAILED = -1,
  ORBA_ST_THREAD_FAILED = -2,
  ORBA_ST_NOTHING = -3,
  ORBA_ST_TIMEOUT = -5,
  ORBA_ST_PEER_CLOSED = -8,
  ORBA_ST_BAD_HANDLE = -10,
  ORBA_ST_OS_ERROR = -11,
  ORBA_ST_BAD_PARAMETER = -13,
  ORBA_ST_INVALID = -16,
  ORBA_ST_PROTOCOL = -17,
  ORBA_ST_SOCKET = -22,
  ORBA_ST_BIND = -23,
  ORBA_ST_LISTEN = -24,
  ORBA_ST_ACCEPT = -25,
  ORBA_ST_RECV = -27,
  ORBA_ST_TOO_LONG = -28,
  ORBA_ST_WRONG_CLASS = -29,
  ORBA_ST_OS_UNSUPPORTED = -30,
  ORBA_ST_NOT_AVAILABLE = -38,
  ORBA_ST_NO_MEMORY = -39,
  ORBA_ST_NO_SPACE = -41,
  ORBA_ST_NOT_SUPPORTED = -44,
  ORBA_ST_SHORT_SEND = -48,
  ORBA_ST_SYNTAX = -49,
  ORBA_ST_MORE_DATA = -62,
  ORBA_ST_BAD_FRAME = -1403,
};

static_assert(sizeof(StatusCode) == 4, "StatusCode is a signed 32-bit word");
