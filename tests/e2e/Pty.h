// Pty.h -- a pseudo-terminal for end-to-end tests: the test writes the master, the server opens "pts/N".
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarmo_e2e {

// The test holds only the master: the server refuses a line that another
// process has open. The master keeps the line up between connections, and
// its terminal settings calls read and change the slave's settings.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[64];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = name;
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return master_ >= 0 && !path_.empty(); }
  const std::string& Path() const { return path_; }     // /dev/pts/N
  std::string Name() const { return path_.substr(5); }  // pts/N, as the analyser names it
  int Master() const { return master_; }

  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace tarmo_e2e
