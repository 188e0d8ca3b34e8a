// PlatformInit.h -- the platform layer's run-once steps and its release text.
#pragma once

#include "platform/Status.h"
#include "platform/StrBuf.h"

extern StrBuf ORBAOsReleaseText;  // "X.4.20.3" once the run-once step ran

void ORBAOsRunOnceDo();
bool ORBAOsRunOnceDone();

[[nodiscard]] StatusCode ORBAOsCommWin32WsaInit();
// A closed standard output or other pipe must not end the process: writes to
// it fail and are dropped (on Windows there is nothing to do).
void ORBAOsWin32BrokenPipeIgnore();
StatusCode ORBAOsWin32RunOnceDo();
bool ORBAOsWin32RunOnceDone();
