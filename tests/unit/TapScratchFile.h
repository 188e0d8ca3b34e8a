// TapScratchFile.h -- a scratch file for the tool's writer tests: in memory on Linux, a temporary file on Windows.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <vector>

namespace pcapng_test {

// A descriptor the writer writes to, and what it holds so far (read without
// moving the write position).
class ScratchFile {
 public:
  ScratchFile() {
#ifdef _WIN32
    char dir[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "tap", 0, name) == 0) return;
    fd_ = _open(name, _O_RDWR | _O_BINARY | _O_TRUNC | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
#else
    fd_ = memfd_create("pcapng", MFD_CLOEXEC);
#endif
  }
  ~ScratchFile() {
#ifdef _WIN32
    if (fd_ >= 0) _close(fd_);
#else
    if (fd_ >= 0) close(fd_);
#endif
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int Fd() const { return fd_; }

  std::vector<uint8_t> Contents() const {
    std::vector<uint8_t> b;
    if (fd_ < 0) return b;
#ifdef _WIN32
    const __int64 at = _lseeki64(fd_, 0, SEEK_CUR);
    b.resize(static_cast<size_t>(_lseeki64(fd_, 0, SEEK_END)));
    _lseeki64(fd_, 0, SEEK_SET);
    const int n = b.empty() ? 0 : _read(fd_, b.data(), static_cast<unsigned>(b.size()));
    _lseeki64(fd_, at, SEEK_SET);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
#else
    b.resize(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
    const ssize_t n = pread(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
#endif
    return b;
  }

 private:
  int fd_ = -1;
};

}  // namespace pcapng_test
