// tarmo-tap.cpp -- entry of tarmo-tap: command line, output file or FIFO, signals, then the capture.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "TapExtcap.h"
#include "TapOptions.h"
#include "TapSession.h"

namespace {

int gStopWrite = -1;

void OnStopSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = write(gStopWrite, &b, 1);
  errno = saved;
}

// A pipe that becomes readable when SIGINT, SIGTERM or SIGHUP arrives, so the
// capture loop sees the request in its poll without races.
bool StopPipeSetup(int* readFd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  gStopWrite = fds[1];
  *readFd = fds[0];
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  return sigaction(SIGPIPE, &ign, nullptr) == 0;  // a closed reader shows up as EPIPE
}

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
  if (!StopPipeSetup(&setup.StopFd)) {
    std::fprintf(stderr, "tarmo-tap: cannot set up signal handling: %s\n", std::strerror(errno));
    return kTapExitLocal;
  }

  bool createdFile = false;
  if (o.Mode == TapMode::ExtcapCapture) {
    // Wireshark holds the FIFO open for reading and shows standard error on failure.
    setup.PcapFd = open(o.Fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (setup.PcapFd < 0) {
      std::fprintf(stderr, "tarmo-tap: cannot open FIFO %s: %s\n", o.Fifo.c_str(), std::strerror(errno));
      return kTapExitLocal;
    }
    setup.OutputName = o.Fifo;
    setup.Chatty = false;
    setup.Summary = false;
  } else if (o.Write && o.Output == "-") {
    if (isatty(STDOUT_FILENO)) {
      std::fputs("tarmo-tap: not writing pcapng to a terminal; redirect standard output or use -w FILE\n", stderr);
      return kTapExitLocal;
    }
    setup.PcapFd = STDOUT_FILENO;
    setup.OutputName = "standard output";
  } else if (o.Write) {
    setup.PcapFd = open(o.Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (setup.PcapFd < 0) {
      std::fprintf(stderr, "tarmo-tap: cannot open %s: %s\n", o.Output.c_str(), std::strerror(errno));
      return kTapExitLocal;
    }
    struct stat st {};
    createdFile = fstat(setup.PcapFd, &st) == 0 && S_ISREG(st.st_mode);
    setup.OutputName = o.Output;
  }
  if (o.Mode == TapMode::Capture) {
    setup.Chatty = !o.Quiet;
    setup.Summary = !o.Quiet;
    // Text lines on the same terminal would be torn by the progress line.
    setup.Progress = !o.Quiet && isatty(STDERR_FILENO) && (o.Write || !isatty(STDOUT_FILENO));
  }

  const TapRunResult r = TapRun(setup);

  if (setup.PcapFd >= 0 && setup.PcapFd != STDOUT_FILENO) close(setup.PcapFd);
  // A file without its section header is no capture file; do not leave it behind.
  if (createdFile && !r.SectionWritten) unlink(o.Output.c_str());
  return r.ExitCode;
}
