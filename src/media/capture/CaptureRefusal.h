// CaptureRefusal.h -- a capture configuration refused before any open: the analyser is told why, as after a failed open.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "platform/StrBuf.h"
#include "server/Source.h"

// Sends that NACK with the reason after its words and a colon; the first
// source keeps the reason. The caller has logged what the log needs.
inline void TARMOCaptureRefuse(ClientSlot* slot, const char* format, ...)
    __attribute__((format(ORBA_PRINTF_FORMAT, 2, 3)));
inline void TARMOCaptureRefuse(ClientSlot* slot, const char* format, ...) {
  char reason[kTARMOFailReasonSize + 1];
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  TARMOSourceFailReasonSet(&slot->Source[0], "%s", reason);
  StrBufN<64 + kTARMOFailReasonSize> text;
  ORBAStrBufCStrCat(&text.Buf, kTARMONoMediumText);
  ORBAStrBufCStrCat(&text.Buf, ": ");
  ORBAStrBufCStrCat(&text.Buf, reason);
  (void)TARMOClientNAckSend(slot, text.c_str());
}
