// tarmo-tap.cpp -- entry of tarmo-tap: command line, output file or FIFO, stop requests, then the capture.
#include <cstdio>
#include <string>

#include "TapExtcap.h"
#include "TapOptions.h"
#include "TapSession.h"
#include "TapSys.h"

namespace {

int Usage(const std::string& error) {
  std::fprintf(stderr, "tarmo-tap: %s\nTry 'tarmo-tap --help' for more information.\n", error.c_str());
  return kTapExitLocal;
}

int Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? kTapExitOk : kTapExitLocal;
}

}  // namespace

int main(int argc, char** argv) {
  TapOptions o;
  std::string error;
  if (TapOptionsParse(argc, argv, &o, &error) != ORBA_ST_OK) return Usage(error);

  switch (o.Mode) {
    case TapMode::Help: return Print(TapUsageText());
    case TapMode::Version: return Print(std::string("tarmo-tap ") + kTapVersion + "\n");
    case TapMode::ExtcapInterfaces: return Print(TapExtcapInterfaces());
    case TapMode::ExtcapDlts: return Print(TapExtcapDlts());
    case TapMode::ExtcapConfig: return Print(TapExtcapConfig());
    case TapMode::ExtcapFilterCheck:
      // Wireshark shows the answer beside the filter field; a non-zero exit marks it invalid.
      (void)Print(std::string(kTapCaptureFilterRefusal) + "\n");
      return kTapExitLocal;
    case TapMode::Capture:
    case TapMode::ExtcapCapture:
      break;
  }

  TapRunSetup setup;
  setup.Options = &o;
  int err = 0;
  if (TapSysNetStartup(&err) != ORBA_ST_OK) {
    std::fprintf(stderr, "tarmo-tap: cannot start the network services: %s\n", TapSysErrorText(err).c_str());
    return kTapExitLocal;
  }
  if (TapSysStopSetup(&setup.StopFd, &err) != ORBA_ST_OK) {
    std::fprintf(stderr, "tarmo-tap: cannot set up signal handling: %s\n", TapSysErrorText(err).c_str());
    return kTapExitLocal;
  }

  bool createdFile = false;
  if (o.Mode == TapMode::ExtcapCapture) {
    // Wireshark holds the FIFO open for reading and shows standard error on failure.
    bool regular = false;
    if (TapSysOutputOpen(o.Fifo, false, &setup.PcapFd, &regular, &err) != ORBA_ST_OK) {
      std::fprintf(stderr, "tarmo-tap: cannot open FIFO %s: %s\n", o.Fifo.c_str(), TapSysErrorText(err).c_str());
      return kTapExitLocal;
    }
    setup.OutputName = o.Fifo;
    setup.Chatty = false;
    setup.Summary = false;
  } else if (o.Write && o.Output == "-") {
    if (TapSysIsTerminal(TapSysStream::Out)) {
      std::fputs("tarmo-tap: not writing pcapng to a terminal; redirect standard output or use -w FILE\n", stderr);
      return kTapExitLocal;
    }
    if (TapSysStdoutBinary(&setup.PcapFd, &err) != ORBA_ST_OK) {
      std::fprintf(stderr, "tarmo-tap: cannot write pcapng to standard output: %s\n", TapSysErrorText(err).c_str());
      return kTapExitLocal;
    }
    setup.OutputName = "standard output";
  } else if (o.Write && TapRingActive(o.Ring)) {
    // The ring opens its files as it goes.
    setup.OutputName = o.Output;
  } else if (o.Write) {
    if (TapSysOutputOpen(o.Output, true, &setup.PcapFd, &createdFile, &err) != ORBA_ST_OK) {
      std::fprintf(stderr, "tarmo-tap: cannot open %s: %s\n", o.Output.c_str(), TapSysErrorText(err).c_str());
      return kTapExitLocal;
    }
    setup.OutputName = o.Output;
  }
  if (o.Mode == TapMode::Capture) {
    setup.Chatty = !o.Quiet;
    setup.Summary = !o.Quiet;
    // Text lines on the same terminal would be torn by the progress line.
    setup.Progress = !o.Quiet && (o.Write || !TapSysIsTerminal(TapSysStream::Out)) && TapSysProgressTerminal();
  }

  const TapRunResult r = TapRun(setup);

  TapSysOutputClose(setup.PcapFd);
  // A file without its section header is no capture file; do not leave it behind.
  if (createdFile && !r.SectionWritten) TapSysFileRemove(o.Output);
  return r.ExitCode;
}
