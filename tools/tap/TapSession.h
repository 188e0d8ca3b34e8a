// TapSession.h -- one connection to a TARMOServer: handshake, authentication, frames to pcapng or text.
#pragma once

#include <cstdint>
#include <string>

#include "TapOptions.h"
#include "platform/Status.h"

// Exit codes of tarmo-tap.
constexpr int kTapExitOk = 0;
constexpr int kTapExitLocal = 1;       // usage, output file, internal failure
constexpr int kTapExitConnection = 2;  // refused, lost, broken protocol
constexpr int kTapExitNack = 3;        // the server refused the configuration or ended with a NACK
constexpr int kTapExitAuth = 4;        // wrong or missing authentication answer

constexpr uint32_t kTapAnswerTimeoutMs = 5000;
constexpr uint32_t kTapConnectTimeoutMs = 10000;
constexpr uint32_t kTapAckTimeoutMs = 10000;
constexpr uint32_t kTapDateNTimeWaitMs = 2000;

struct TapRunSetup {
  const TapOptions* Options = nullptr;
  int PcapFd = -1;             // pcapng output; -1 for text lines on standard output
  std::string OutputName;      // for messages
  int StopFd = -1;             // readable once a stop was requested (signal pipe); -1 for none
  bool Progress = false;       // live progress line on standard error
  bool Summary = true;         // summary line at the end
  bool Chatty = true;          // informational lines (server time, accepted) on standard error
};

struct TapRunResult {
  int ExitCode = kTapExitOk;
  uint64_t Packets = 0;  // packets or text lines written (telegrams or frames)
  uint64_t Frames = 0;   // data frames in them
  uint64_t Bytes = 0;
  uint64_t ChallengesSent = 0;
  uint64_t ChallengesAnswered = 0;
  bool SectionWritten = false;  // pcapng header written (the output is a valid file)
};

// Runs the whole capture; messages go to standard error with the "tarmo-tap: " prefix.
TapRunResult TapRun(const TapRunSetup& setup);
