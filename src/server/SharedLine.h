// SharedLine.h -- serial lines that several connections tap at once: the line opened once, read by one thread with the lines tapped beside it, every byte put to each connection that names it.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "platform/sys/SysWait.h"

struct ClientSlot;
struct SerialPort;
struct TARMOSource;
struct TARMOSharedLine;  // one tapped line; SharedLine.cpp

// Every line of every slot record may be a line of its own.
constexpr uint32_t kTARMOSharedLinesMax = 16;
inline constexpr const char* kTARMOSharedOtherSettingsText = "Serial port in use with other settings";

// Lines are shared among the server's connections; any other slot (a test's)
// reads its own line as before.
[[nodiscard]] bool TARMOSharedLineApplies(const ClientSlot* slot);
// Whether the line of the port's device path is tapped now with other settings
// (baud rate, data bits, parity, stop bits) than the port's.
[[nodiscard]] bool TARMOSharedLineOtherSettings(const SerialPort* port);

enum class TARMOSharedJoin : uint8_t { Joined, OtherSettings, OpenFailed };
// The source (index of slot, its serial state parsed) taps its line: the line
// is opened with the source's settings when nobody taps it yet, and every
// batch goes to the source's connection from then on, on the source's
// channel. A line of one tap is read by that connection's own thread, as
// any line was before sharing (its wait, its stamps, its order beside the
// challenges); a second tap gives the line to a reader thread, which reads
// it until it closes. The lines any connection taps together as a pair are
// read by one such thread with one wait for all of them, so each pair's two
// lines reach it in the order they arrived. OpenFailed: the source's port
// record says why (its LastError and Refusal).
[[nodiscard]] TARMOSharedJoin TARMOSharedLineJoin(ClientSlot* slot, uint32_t index);
// What the source's connection waits for: the line while its thread reads
// it, else kSysWaitNoHandle.
[[nodiscard]] SysWaitHandle TARMOSharedLineWaitHandle(const TARMOSource* source);
// The connection's read of its line while its thread is the reader:
// ORBA_ST_OK when data went out, ORBA_ST_NOTHING when none (a lost line:
// TARMOSharedLineLost), a failure when the connection's stream broke.
[[nodiscard]] StatusCode TARMOSharedLineRead(ClientSlot* slot, uint32_t index);
// Ends the source's tap; the last one closes the line and restores its settings.
void TARMOSharedLineLeave(TARMOSource* source);
// Whether the source's line was lost (hung up, its device gone); *error the
// platform error that ended it.
[[nodiscard]] bool TARMOSharedLineLost(const TARMOSource* source, uint32_t* error);
