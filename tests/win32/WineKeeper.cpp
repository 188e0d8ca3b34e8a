// WineKeeper.cpp -- keeps wine's background services up while the tests run, so no test's output pipe is held by them.
//
// Wine starts its services with the first program of a wine server and ends
// them when the last program ends; the program that starts them lends them
// its output, so a pipe to a test's program would stay open until they end.
// scripts/wine-run.sh starts this with its output to /dev/null for each new
// wine server; it ends after the given seconds, or when the server is stopped.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  const unsigned long seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3600;
  Sleep(static_cast<DWORD>(seconds) * 1000u);
  return 0;
}
