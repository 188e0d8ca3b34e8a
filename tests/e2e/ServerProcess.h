// ServerProcess.h -- end-to-end helpers: run the real server on a free port, and talk to it as an analyser.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarmo_e2e {

using Clock = std::chrono::steady_clock;

// A TCP port that nothing listens on right now (the kernel's choice).
inline uint16_t FreeTcpPort() {
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin6_port);
  }
  close(s);
  return port;
}

// The real server as a child process. Its standard output and error go to a
// pipe that a reader thread splits into lines; the process is killed when the
// object goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // Starts the server on a free port and waits until it listens. Retries with
  // another port when the chosen one was taken in between.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return StartWith({}, timeout); }

  // The same, with further arguments after the port.
  bool StartWith(const std::vector<std::string>& extra,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = FreeTcpPort();
      std::vector<std::string> args{"--portno", std::to_string(port)};
      args.insert(args.end(), extra.begin(), extra.end());
      if (port == 0 || !Spawn(args)) return false;
      const size_t at = WaitForAnyLine({"Started (Listening on", "OsCommIpServerStart() failed"}, timeout);
      if (at != kNotFound && Line(at).find("Started (Listening on") != std::string::npos) {
        port_ = port;
        return true;
      }
      Stop();
    }
    return false;
  }

  // Starts the server with exactly these arguments (no wait).
  bool Spawn(const std::vector<std::string>& args) {
    Stop();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> copies = launcher_;
    copies.push_back(program_);
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
      eof_ = false;
    }
    pid_ = pid;
    readFd_ = fds[0];
    reader_ = std::thread([this] { ReadLines(); });
    return true;
  }

  // Sends the server a signal.
  bool Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

  // Waits up to timeout for the server to end by itself: its status as
  // waitpid gives it, or nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        Stop();  // collects the rest of its output
        return status;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Kills the server and collects what it wrote.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) {
      close(readFd_);
      readFd_ = -1;
    }
  }

  // Runs the server through a launcher that execs it (an absolute path and its
  // arguments, for example setpriv with its options), and from another copy
  // of the program if given; both apply from the next start on.
  void LauncherSet(const std::vector<std::string>& launcher, const std::string& program = TARMO_SERVER_PATH) {
    launcher_ = launcher;
    program_ = program;
  }

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // The program that Start and Spawn run: the server of this build unless a
  // benchmark compares another build.
  void ProgramSet(std::string path) { program_ = std::move(path); }

  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  // Index of the first line at or after `from` that holds `text`, waiting up
  // to `timeout` for it; kNotFound when it did not come.
  size_t WaitForLine(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) {
    return WaitForAnyLine({text}, timeout, from);
  }

  size_t WaitForAnyLine(const std::vector<std::string>& texts, std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    size_t next = from;
    for (;;) {
      for (; next < lines_.size(); ++next) {
        for (const std::string& t : texts) {
          if (lines_[next].find(t) != std::string::npos) return next;
        }
      }
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; next < lines_.size(); ++next) {
          for (const std::string& t : texts) {
            if (lines_[next].find(t) != std::string::npos) return next;
          }
        }
        return kNotFound;
      }
    }
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t LineCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::string Line(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < lines_.size() ? lines_[i] : std::string();
  }
  // How many lines from `from` on hold `text`.
  size_t CountLines(const std::string& text, size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // How many lines from `from` on hold every one of `texts`.
  size_t CountLinesWithAll(const std::vector<std::string>& texts, size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (size_t i = from; i < lines_.size(); ++i) {
      bool all = true;
      for (const std::string& t : texts) all = all && lines_[i].find(t) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // Everything the server wrote, for failure messages.
  std::string Transcript(size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (size_t i = from; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }

 private:
  void ReadLines() {
    std::string partial;
    char buf[8192];
    for (;;) {
      const ssize_t n = read(readFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t pos;
      std::vector<std::string> done;
      while ((pos = partial.find('\n')) != std::string::npos) {
        done.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
      }
      if (!done.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::string& l : done) lines_.push_back(std::move(l));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> launcher_;
  std::string program_ = TARMO_SERVER_PATH;
  pid_t pid_ = -1;
  int readFd_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// ---------------------------------------------------------------- the protocol, analyser side

// The variable-length number of the protocol (1 to 4 bytes, shortest form).
inline std::vector<uint8_t> RScNumBytes(uint32_t v) {
  if (v <= 0x7F) return {static_cast<uint8_t>(v)};
  if (v <= 0x3FFF) return {static_cast<uint8_t>(0x80 | (v >> 8)), static_cast<uint8_t>(v)};
  if (v <= 0x1FFFFF)
    return {static_cast<uint8_t>(0xC0 | (v >> 16)), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return {static_cast<uint8_t>(0xE0 | ((v >> 24) & 0x0F)), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline std::vector<uint8_t> IdentificationMessage(int version = 4) {
  return {0x96, 0x96, 'V', 'T', 'Q', '-', static_cast<uint8_t>('0' + version / 10 % 10),
          static_cast<uint8_t>('0' + version % 10)};
}

// Length field and text, without start byte or function code.
inline std::vector<uint8_t> ConfigurationMessage(const std::string& text) {
  std::vector<uint8_t> out = RScNumBytes(static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

constexpr size_t kChallengeSize = 33;
constexpr size_t kAnswerSize = 32;
// Bits the server removes from a challenge (the shared constant of the handshake).
constexpr std::array<uint32_t, 8> kAuthRemovalPositions{3, 41, 77, 120, 158, 199, 230, 262};

inline std::vector<uint8_t> ChallengeFrame(const std::array<uint8_t, kChallengeSize>& challenge, uint8_t fc = 0x83) {
  std::vector<uint8_t> out{0x68, static_cast<uint8_t>(kChallengeSize + 1), fc};
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

// The answer the server must give: the challenge as a bit string (bit n is bit
// n%8 of byte n/8) without the removed bits, packed again from bit 0.
inline std::array<uint8_t, kAnswerSize> ExpectedAnswer(const std::array<uint8_t, kChallengeSize>& challenge) {
  std::vector<int> bits;
  for (size_t n = 0; n < kChallengeSize * 8; ++n) bits.push_back((challenge[n / 8] >> (n % 8)) & 1);
  for (auto it = kAuthRemovalPositions.rbegin(); it != kAuthRemovalPositions.rend(); ++it) {
    bits.erase(bits.begin() + *it);
  }
  std::array<uint8_t, kAnswerSize> out{};
  for (size_t n = 0; n < kAnswerSize * 8; ++n) out[n / 8] |= static_cast<uint8_t>(bits[n] << (n % 8));
  return out;
}

struct VtqFrame {
  uint8_t Function = 0;
  std::vector<uint8_t> Payload;  // the bytes after the function code
  int Version = 4;               // of the connection: data frames of 5 carry microseconds

  bool IsAck() const { return Function == 0x01 && Payload.empty(); }
  bool IsNack() const { return Function == 0x02 && Payload.size() >= 2; }
  std::string NackText() const {
    return IsNack() ? std::string(Payload.begin() + 2, Payload.end()) : std::string();
  }
  uint16_t NackCode() const { return IsNack() ? static_cast<uint16_t>(Payload[0] << 8 | Payload[1]) : 0; }
  bool IsDateTime() const { return Function == 0x04 && Payload.size() == 9; }
  bool IsAnswer() const { return Function == 0x03 && Payload.size() == kAnswerSize; }
  size_t FractionSize() const { return Version >= 5 ? 4 : 2; }
  bool IsData() const { return Function == 0x10 && Payload.size() >= 6 + FractionSize(); }
  uint8_t Channel() const { return Payload.at(0); }
  uint32_t Seconds() const { return Be(1, 4); }
  // The stamp's fraction: milliseconds up to version 4, microseconds from 5 on.
  uint16_t Milliseconds() const { return static_cast<uint16_t>(Version >= 5 ? Be(5, 4) / 1000 : Be(5, 2)); }
  uint32_t Microseconds() const { return Version >= 5 ? Be(5, 4) : Be(5, 2) * 1000; }
  uint8_t Kind() const { return Payload.at(5 + FractionSize()); }
  std::string Data() const {
    return IsData() ? std::string(Payload.begin() + static_cast<std::ptrdiff_t>(6 + FractionSize()), Payload.end())
                    : std::string();
  }
  uint32_t Be(size_t at, size_t bytes) const {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | Payload.at(at + i);
    return v;
  }
  // Date/time frame fields.
  int32_t UtcOffset() const {
    int32_t v = Payload.at(6) << 16 | Payload.at(7) << 8 | Payload.at(8);
    return (v & 0x800000) != 0 ? v - 0x1000000 : v;
  }
};

// Takes the first whole frame off buf, when it has one; bytes that cannot
// start a frame set *bad and take nothing.
inline std::optional<VtqFrame> VtqFrameTake(std::vector<uint8_t>* buffer, int version, bool* bad) {
  std::vector<uint8_t>& buf = *buffer;
  if (buf.size() < 2) return std::nullopt;
  if (buf[0] != 0x68) {
    *bad = true;
    return std::nullopt;
  }
  const uint8_t b0 = buf[1];
  const size_t field = b0 < 0x80 ? 1 : (b0 & 0xC0) == 0x80 ? 2 : (b0 & 0xE0) == 0xC0 ? 3 : (b0 & 0xF0) == 0xE0 ? 4 : 0;
  if (field == 0) {
    *bad = true;
    return std::nullopt;
  }
  if (buf.size() < 1 + field) return std::nullopt;
  uint32_t len = b0 & (field == 1 ? 0x7F : field == 2 ? 0x3F : field == 3 ? 0x1F : 0x0F);
  for (size_t i = 1; i < field; ++i) len = len << 8 | buf[1 + i];
  if (len == 0) {
    *bad = true;
    return std::nullopt;
  }
  if (buf.size() < 1 + field + len) return std::nullopt;
  VtqFrame f;
  f.Version = version;
  f.Function = buf[1 + field];
  f.Payload.assign(buf.begin() + static_cast<long>(2 + field), buf.begin() + static_cast<long>(1 + field + len));
  buf.erase(buf.begin(), buf.begin() + static_cast<long>(1 + field + len));
  return f;
}

// One analyser connection.
class VtqClient {
 public:
  VtqClient() = default;
  VtqClient(const VtqClient&) = delete;
  VtqClient& operator=(const VtqClient&) = delete;
  ~VtqClient() { Close(); }

  bool Connect(uint16_t port, bool ipv6 = false) {
    Close();
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int rc;
    if (!ipv6 && ipv4Source_ != htonl(INADDR_ANY)) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = ipv4Source_;
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        Close();
        return false;
      }
    }
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = ipv4Target_;
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      Close();
      return false;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    closed_ = false;
    buf_.clear();
    return true;
  }

  // Where Connect goes over IPv4 (network order): the loopback, unless a test
  // reaches the server through a network namespace of its own.
  void Ipv4TargetSet(in_addr_t address) { ipv4Target_ = address; }
  // The local address an IPv4 connection comes from (network order); the
  // system's choice unless set. Any 127.x.y.z will do on the loopback.
  void Ipv4SourceSet(in_addr_t address) { ipv4Source_ = address; }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Takes a connection the test accepted (a server that dialled in) as its own.
  void Adopt(int fd) {
    Close();
    fd_ = fd;
    closed_ = false;
    bad_ = false;
    buf_.clear();
  }
  int Fd() const { return fd_; }
  bool PeerClosed() const { return closed_; }

  bool Send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Identification, application pair and configuration message.
  bool Handshake(const std::string& config, int version = 4, uint8_t app = 1, uint8_t sub = 1) {
    version_ = version;
    std::vector<uint8_t> out = IdentificationMessage(version);
    out.push_back(app);
    out.push_back(sub);
    const std::vector<uint8_t> cfg = ConfigurationMessage(config);
    out.insert(out.end(), cfg.begin(), cfg.end());
    return Send(out);
  }

  // Connects, sends the handshake and reads the ACK and (version 4) the
  // date/time frame. False, with the frame that came instead in *refusal,
  // when the server refused.
  bool Open(uint16_t port, const std::string& config, VtqFrame* refusal = nullptr, int version = 4) {
    if (!Connect(port) || !Handshake(config, version)) return false;
    std::optional<VtqFrame> f = ReadFrame(std::chrono::seconds(5));
    if (!f || !f->IsAck()) {
      if (f && refusal != nullptr) *refusal = *f;
      return false;
    }
    if (version >= 4) {
      f = ReadFrame(std::chrono::seconds(5));
      if (!f || !f->IsDateTime()) return false;
    }
    return true;
  }

  // The next whole frame, or nothing after the time-out or when the server
  // closed (PeerClosed() then tells) or sent bytes that are not a frame.
  std::optional<VtqFrame> ReadFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (std::optional<VtqFrame> f = TakeFrame()) return f;
      if (bad_ || closed_ || fd_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      uint8_t chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

  // Reads frames until the server closes the connection; false after the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout, std::vector<VtqFrame>* frames = nullptr) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      std::optional<VtqFrame> f = ReadFrame(left);
      if (f && frames != nullptr) frames->push_back(*f);
      if (bad_) return false;
    }
    return buf_.empty();
  }

  // True when bytes arrived that do not form a frame.
  bool SawGarbage() const { return bad_; }

 private:
  std::optional<VtqFrame> TakeFrame() { return VtqFrameTake(&buf_, version_, &bad_); }

  int fd_ = -1;
  in_addr_t ipv4Target_ = htonl(INADDR_LOOPBACK);
  in_addr_t ipv4Source_ = htonl(INADDR_ANY);
  bool closed_ = false;
  bool bad_ = false;
  int version_ = 4;
  std::vector<uint8_t> buf_;
};

}  // namespace tarmo_e2e
