// Cli_e2e_test.cpp -- the real TARMOServer: a bad command line gets usage text and exit code 2, --help and --version 0.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

// Runs the real server binary with one command line at a time and checks what a caller of the
// program sees: its standard output and exit code. ServerRun collects the output through a pipe
// until the child closes it, then reaps the child. The tests compare that output with the usage
// text, the log line or the release text.
extern char** environ;

namespace {

struct RunResult {
  std::string out;
  // Stays -1 when the server could not be started, and is also -1 when a signal ended it.
  int exitCode = -1;
};

// Runs the server with the given arguments; standard output through a pipe.
RunResult ServerRun(const std::vector<std::string>& args) {
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order added: the write end must become standard
  // output before both original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);

  std::vector<char*> argv;
  std::string path = TARMO_SERVER_PATH;
  argv.push_back(path.data());
  // posix_spawn takes non-const char pointers, so they point into these copies, which must stay
  // unchanged until the call returns.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or read() would never report the end of the output.
  close(fds[1]);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << path << ": " << rc;
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // Reached at end of output or on a real error; a read interrupted by a signal is repeated.
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // Reaping comes after the reading: a child blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const char kUsage[] =
    "\nTARMOServer - Veltris:Remote I/O Server\n\n"
    "Usage: TARMOServer [--portno <TCP port no.>]\n"
    "\n";

TEST(CliE2e, BadCommandLinesPrintUsageThenErrorAndExitWith2) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // 65536 is one above the highest port, "extra" stands where an option is expected, and 200
  // exceeds the 128 bits of an IPv6 prefix.
  const Case cases[] = {
      {{"--portno", "65536"}, "TARMOServer port no. \"65536\" is malformed"},
      {{"--portno", "1800", "extra"}, "Unknown argument \"extra\""},
      {{"--portno"}, "Parameter missing"},
      {{"--listen", "127.0.0.300"}, "TARMOServer listen address \"127.0.0.300\" is malformed"},
      {{"--allow", "10.0.0.0/8,::1/200"}, "TARMOServer allowed prefix \"::1/200\" in \"10.0.0.0/8,::1/200\" is malformed"},
      {{"--portno", "1800", "--allow"}, "Parameter missing"},
  };
  const std::regex errorLine(R"(\[ {11}TARMOServer-cli: *\d+; *\d{1,4}\.\d\]-\*ERROR\* (.*)\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = ServerRun(c.args);
    EXPECT_EQ(r.exitCode, 2);
    // The size minus 1 leaves out the terminating zero of the array.
    ASSERT_EQ(r.out.substr(0, sizeof kUsage - 1), kUsage) << r.out;
    const std::string rest = r.out.substr(sizeof kUsage - 1);
    std::smatch m;
    // regex_match has to cover all the remaining text, so exactly one error line may follow the
    // usage.
    ASSERT_TRUE(std::regex_match(rest, m, errorLine)) << rest;
    EXPECT_EQ(m[1].str(), c.message);
  }
}

TEST(CliE2e, HelpAndVersionPrintTheirTextAndExitWith0) {
  const RunResult help = ServerRun({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  ASSERT_EQ(help.out.substr(0, sizeof kUsage - 1), kUsage) << help.out;
  EXPECT_NE(help.out.find("\n  --allow <prefix>[,<prefix>...]  "), std::string::npos) << help.out;
  // "]-" precedes the level in each log line, so its absence shows that help logs nothing.
  EXPECT_EQ(help.out.find("]-"), std::string::npos) << "no log line: " << help.out;

  const RunResult version = ServerRun({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "TARMOServer - Release T.3.20.1\nORBA Release X.4.20.3\n");
}

}  // namespace
