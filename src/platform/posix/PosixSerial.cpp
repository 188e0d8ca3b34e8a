// PosixSerial.cpp -- the Linux system calls behind the serial port driver.
#include "platform/posix/PosixSerial.h"

// termios2 (arbitrary baud rates through BOTHER) comes from the kernel's
// headers, which cannot be mixed with <termios.h>.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const int kSysSerialErrIo = EIO;
const int kSysSerialErrBadFd = EBADF;
const int kSysSerialErrAccess = EACCES;
const int kSysSerialErrNoTty = ENOTTY;
const int kSysSerialErrBusy = EBUSY;
const int kSysSerialErrNoEnt = ENOENT;

namespace {
constexpr const char* kClassDir = "/sys/class/tty";
constexpr SysSerialRoots kSystemRoots{"/dev", kClassDir, "/proc", "/var/lock"};

// What SysSerialSaved::Opaque holds on Linux.
struct SavedState {
  struct termios2 Termios;
  uint32_t ModemLines;  // kSysSerialModem* bits found at open
};
static_assert(sizeof(SavedState) <= sizeof(SysSerialSaved::Opaque),
              "the saved settings hold a whole termios2 and the modem lines");
}  // namespace

const char* const kSysSerialClassDir = kClassDir;
constexpr char kSysSerialDevicePrefix[] = "/dev/";
static_assert(sizeof kSysSerialDevicePrefix - 1 <= kSysSerialDevicePrefixMax);
constinit const SysSerialRoots kSysSerialRootsDefault = kSystemRoots;
constinit SysSerialRoots gSysSerialRoots = kSystemRoots;

namespace {

// A device without modem lines or counters answers these ioctls with one of
// these errors; that is a property of the device, not a failure.
bool IsUnsupported(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS; }

int Ioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

int IoctlValue(int fd, unsigned long request, unsigned long value) {
  int rc;
  do {
    rc = ioctl(fd, request, value);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

// Opens what the check resolved, never through a link, and holds the
// descriptor to the device that was checked: a name changed in between
// (a link flipped to a file) is refused, not opened.
int SysOpen(SysSerialChecked* checked, int* fd) {
  *fd = -1;
  int f;
  do {
    f = open(checked->Path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    if (errno != ELOOP) {
      return errno;
    }
    checked->Refusal = SysSerialRefusal::Changed;
    return EACCES;
  }
  struct stat st {};
  if (fstat(f, &st) != 0 || !S_ISCHR(st.st_mode) || static_cast<uint64_t>(st.st_rdev) != checked->Device) {
    close(f);
    checked->Refusal = SysSerialRefusal::Changed;
    return EACCES;
  }
  if (isatty(f) == 0) {
    close(f);
    return ENOTTY;
  }
  // flock first: TIOCEXCL does not hold against root, and a failed lock must
  // not change the exclusive mode that the port's current user has set.
  if (flock(f, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    close(f);
    return err;
  }
  const int err = IoctlValue(f, TIOCEXCL, 0);
  if (err != 0) {
    close(f);
    return err;
  }
  *fd = f;
  return 0;
}

int SysClose(int fd) {
  (void)IoctlValue(fd, TIOCNXCL, 0);
  // Linux releases the descriptor even when close reports an error; never retry.
  return close(fd) != 0 ? errno : 0;
}

int ModemGet(int fd, uint32_t* lines, uint8_t* supported) {
  int bits = 0;
  const int err = Ioctl(fd, TIOCMGET, &bits);
  *lines = 0;
  *supported = 0;
  if (err != 0) {
    return IsUnsupported(err) ? 0 : err;
  }
  *supported = 1;
  constexpr std::array<std::array<uint32_t, 2>, 6> kMap{{
      {TIOCM_CTS, kSysSerialModemCts},
      {TIOCM_DSR, kSysSerialModemDsr},
      {TIOCM_RNG, kSysSerialModemRing},
      {TIOCM_CAR, kSysSerialModemCd},
      {TIOCM_RTS, kSysSerialModemRts},
      {TIOCM_DTR, kSysSerialModemDtr},
  }};
  for (const auto& m : kMap) {
    if ((static_cast<uint32_t>(bits) & m[0]) != 0) {
      *lines |= m[1];
    }
  }
  return 0;
}

// Raises or drops one modem line; a device without modem lines ignores it.
int ModemLineSet(int fd, int line, bool on) {
  int bits = line;
  const int err = Ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
  return IsUnsupported(err) ? 0 : err;
}

int SysSettingsGet(int fd, SysSerialSaved* saved) {
  struct termios2 t {};
  const int err = Ioctl(fd, TCGETS2, &t);
  if (err != 0) {
    return err;
  }
  SavedState state{};
  state.Termios = t;
  const int modemErr = ModemGet(fd, &state.ModemLines, &saved->HasModemLines);
  std::memset(saved->Opaque, 0, sizeof saved->Opaque);
  std::memcpy(saved->Opaque, &state, sizeof state);
  return modemErr;
}

struct BaudEntry {
  uint32_t Rate;
  tcflag_t Code;
};

// Rates with a termios constant; every other rate goes through BOTHER.
constexpr std::array<BaudEntry, 31> kBauds{{
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, B0},
}};

tcflag_t BaudCode(uint32_t rate) {
  for (const BaudEntry& e : kBauds) {
    if (e.Rate == rate && rate != 0) {
      return e.Code;
    }
  }
  return BOTHER;
}

}  // namespace

uint32_t PosixSerialControlFlagsBuild(const SysSerialLineSettings* s) {
  tcflag_t c = CREAD | CLOCAL;
  constexpr std::array<tcflag_t, 4> kSizes{CS5, CS6, CS7, CS8};
  c |= (s->ByteSize >= 5 && s->ByteSize <= 8) ? kSizes[s->ByteSize - 5] : CS8;
  if (s->Parity == 1) {
    c |= PARENB | PARODD;
  } else if (s->Parity == 2) {
    c |= PARENB;
  }
  if (s->StopBits == 2) {
    c |= CSTOPB;
  }
  if (s->OutxCtsFlow != 0) {
    c |= CRTSCTS;
  }
  // Input speed bits stay 0: the input runs at the output speed.
  return c | BaudCode(s->BaudRate);
}

namespace {

int SysSettingsApply(int fd, const SysSerialLineSettings* s) {
  struct termios2 t {};
  int err = Ioctl(fd, TCGETS2, &t);
  if (err != 0) {
    return err;
  }
  // Raw input: no parity check, no break handling, no flow characters, no
  // echo or line editing; every byte arrives as it was received.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = PosixSerialControlFlagsBuild(s);
  t.c_ispeed = s->BaudRate;
  t.c_ospeed = s->BaudRate;
  // With O_NONBLOCK, VMIN 1 makes an empty read fail with EAGAIN, so a read
  // of 0 bytes can only mean that the line hung up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  err = Ioctl(fd, TCSETS2, &t);
  if (err != 0) {
    return err;
  }
  // Without writes, RTS toggle means RTS stays off.
  if (s->OutxCtsFlow == 0) {
    err = ModemLineSet(fd, TIOCM_RTS, s->RtsControl == kSysSerialRtsEnable);
    if (err != 0) {
      return err;
    }
  }
  return ModemLineSet(fd, TIOCM_DTR, s->DtrControl == kSysSerialDtrEnable);
}

int SysSettingsRestore(int fd, const SysSerialSaved* saved) {
  SavedState state{};
  std::memcpy(&state, saved->Opaque, sizeof state);
  int err = Ioctl(fd, TCSETS2, &state.Termios);
  if (err != 0 || saved->HasModemLines == 0) {
    return err;
  }
  err = ModemLineSet(fd, TIOCM_RTS, (state.ModemLines & kSysSerialModemRts) != 0);
  if (err != 0) {
    return err;
  }
  return ModemLineSet(fd, TIOCM_DTR, (state.ModemLines & kSysSerialModemDtr) != 0);
}

int SysInputFlush(int fd) { return IoctlValue(fd, TCFLSH, TCIFLUSH); }

int SysWait(int fd, int32_t timeoutMs, uint32_t* events) {
  *events = 0;
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    return errno;
  }
  if (rc == 0) {
    return 0;
  }
  if ((p.revents & POLLIN) != 0) {
    *events |= kSysSerialWaitReadable;
  }
  if ((p.revents & POLLHUP) != 0) {
    *events |= kSysSerialWaitHangUp;
  }
  if ((p.revents & POLLERR) != 0) {
    *events |= kSysSerialWaitError;
  }
  if ((p.revents & POLLNVAL) != 0) {
    *events |= kSysSerialWaitInvalid;
  }
  return 0;
}

int SysInputQueued(int fd, uint32_t* count) {
  int n = 0;
  const int err = Ioctl(fd, TIOCINQ, &n);
  *count = err == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
  return err;
}

int SysCountersGet(int fd, SysSerialCounters* counters, uint8_t* supported) {
  struct serial_icounter_struct ic {};
  const int err = Ioctl(fd, TIOCGICOUNT, &ic);
  *counters = SysSerialCounters{};
  *supported = 0;
  if (err != 0) {
    return IsUnsupported(err) ? 0 : err;
  }
  *supported = 1;
  counters->Frame = static_cast<uint32_t>(ic.frame);
  counters->Parity = static_cast<uint32_t>(ic.parity);
  counters->Brk = static_cast<uint32_t>(ic.brk);
  counters->Overrun = static_cast<uint32_t>(ic.overrun);
  counters->BufOverrun = static_cast<uint32_t>(ic.buf_overrun);
  return 0;
}

int SysRead(int fd, uint8_t* buffer, uint32_t want, uint32_t* got) {
  *got = 0;
  ssize_t n;
  do {
    n = read(fd, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
  }
  if (n == 0 && want > 0) {
    return EIO;  // end of file on a terminal: it hung up
  }
  *got = static_cast<uint32_t>(n);
  return 0;
}

// An 8250 port slot without a UART reports type 0 (PORT_UNKNOWN).
bool IsPlaceholder(const char* dir, const char* name) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s/type", dir, name);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    return false;
  }
  int type = -1;
  const int fields = std::fscanf(f, "%d", &type);
  std::fclose(f);
  return fields == 1 && type == 0;
}

int SysPortsScan(const char* classDir, void (*found)(const char* name, void* context), void* context) {
  struct dirent** entries = nullptr;
  const int n = scandir(classDir, &entries, nullptr, alphasort);
  if (n < 0) {
    return errno;
  }
  for (int i = 0; i < n; ++i) {
    const char* name = entries[i]->d_name;
    char link[512];
    std::snprintf(link, sizeof link, "%s/%s/device", classDir, name);
    struct stat st {};
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (name[0] != '.' && lstat(link, &st) == 0 && !IsPlaceholder(classDir, name)) {
      found(name, context);
    }
    std::free(entries[i]);
  }
  std::free(entries);
  return 0;
}

int SysLowLatencyGet(int fd, uint8_t* on) {
  struct serial_struct ss {};
  const int err = Ioctl(fd, TIOCGSERIAL, &ss);
  *on = err == 0 && (ss.flags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0;
  return err;
}

int SysLowLatencySet(int fd, uint8_t on) {
  struct serial_struct ss {};
  int err = Ioctl(fd, TIOCGSERIAL, &ss);
  if (err != 0) {
    return err;
  }
  if (on != 0) {
    ss.flags |= ASYNC_LOW_LATENCY;
  } else {
    ss.flags &= ~ASYNC_LOW_LATENCY;
  }
  return Ioctl(fd, TIOCSSERIAL, &ss);
}

// The latency_timer attribute of the line's device; names with a folder part
// (pts/3) have none, and none may leave the class folder.
int LatencyTimerPath(char* path, size_t size, const char* classDir, const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.' || std::strchr(name, '/') != nullptr) {
    return ENOENT;
  }
  const int n = std::snprintf(path, size, "%s/%s/device/latency_timer", classDir, name);
  return n < 0 || static_cast<size_t>(n) >= size ? ENAMETOOLONG : 0;
}

int SysLatencyTimerGet(const char* classDir, const char* name, uint32_t* ms) {
  *ms = 0;
  char path[512];
  int err = LatencyTimerPath(path, sizeof path, classDir, name);
  if (err != 0) {
    return err;
  }
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    return errno;
  }
  unsigned value = 0;
  err = std::fscanf(f, "%u", &value) == 1 ? 0 : EINVAL;
  std::fclose(f);
  *ms = value;
  return err;
}

int SysLatencyTimerSet(const char* classDir, const char* name, uint32_t ms) {
  char path[512];
  int err = LatencyTimerPath(path, sizeof path, classDir, name);
  if (err != 0) {
    return err;
  }
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(ms));
  ssize_t n;
  do {
    n = write(fd, text, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  err = n < 0 ? errno : (n == len ? 0 : EIO);
  close(fd);
  return err;
}

// ---- The check before a line is opened

// path = dir + "/" + name; false when it does not fit.
bool PathJoin(char (&path)[PATH_MAX], const char* dir, const char* name) {
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

bool AllDigits(const char* s) {
  if (*s == '\0') {
    return false;
  }
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') {
      return false;
    }
  }
  return true;
}

// Up to size - 1 bytes of a small regular file, NUL-terminated: the count, or
// -errno. Anything else is never opened: a lock folder is writable by every
// user, and a link planted there must not lead to a device.
ssize_t SmallFileRead(const char* path, char* out, size_t size) {
  struct stat st {};
  if (lstat(path, &st) != 0) {
    return -errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return -EINVAL;
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return -errno;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EINVAL;
  }
  ssize_t n;
  do {
    n = read(fd, out, size - 1);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  close(fd);
  if (n < 0) {
    return -err;
  }
  out[n] = '\0';
  return n;
}

// How the class folder knows a node: as a line with a device behind it (a
// port), as a terminal without one (a virtual terminal, the console, the
// current terminal), or not at all.
enum class ClassListing : uint8_t { None, NoDevice, Line };

// /sys/class/tty/BASE/dev names the node's device number; BASE/device leads
// to the hardware of a real line.
ClassListing ListedInClass(const char* classDir, const char* base, dev_t rdev) {
  char path[PATH_MAX];
  char text[32];
  if (!PathJoin(path, classDir, base) || std::strlen(path) + 7 >= sizeof path) {
    return ClassListing::None;
  }
  const size_t len = std::strlen(path);
  std::strcat(path, "/dev");
  unsigned maj = 0;
  unsigned min = 0;
  if (SmallFileRead(path, text, sizeof text) <= 0 || std::sscanf(text, "%u:%u", &maj, &min) != 2 ||
      maj != major(rdev) || min != minor(rdev)) {
    return ClassListing::None;
  }
  path[len] = '\0';
  std::strcat(path, "/device");
  struct stat st {};
  return lstat(path, &st) == 0 ? ClassListing::Line : ClassListing::NoDevice;
}

// True when a folder on the way from dir through the folder parts of rest
// (not its last part) may be written by anyone: there a link can be planted
// or flipped between the check and the open.
bool FoldersWritableByAll(const char* dir, const char* rest) {
  char path[PATH_MAX];
  const size_t dirLen = std::strlen(dir);
  if (dirLen >= sizeof path) {
    return true;
  }
  std::memcpy(path, dir, dirLen + 1);
  size_t len = dirLen;
  for (const char* p = rest;;) {
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0) {
      return true;
    }
    while (*p == '/') {
      ++p;
    }
    const char* end = std::strchr(p, '/');
    if (end == nullptr) {
      return false;  // the last part is the node itself
    }
    const size_t n = static_cast<size_t>(end - p);
    if (len + 1 + n >= sizeof path) {
      return true;
    }
    path[len++] = '/';
    std::memcpy(path + len, p, n);
    len += n;
    path[len] = '\0';
    p = end;
  }
}

// The folders of the resolved path below the device folder, or all of them
// when it lies elsewhere.
bool ResolvedFoldersWritableByAll(const char* devRoot, const char* real) {
  char root[PATH_MAX];
  if (realpath(devRoot, root) != nullptr) {
    const size_t n = std::strlen(root);
    if (std::strncmp(real, root, n) == 0 && real[n] == '/') {
      return FoldersWritableByAll(root, real + n + 1);
    }
  }
  return FoldersWritableByAll("/", real + 1);
}

// A pseudo-terminal's slave: DEV/pts/N on the devpts file system.
bool IsPtySlave(const char* devRoot, const char* real) {
  char root[PATH_MAX];
  if (realpath(devRoot, root) == nullptr) {
    return false;
  }
  const size_t n = std::strlen(root);
  if (std::strncmp(real, root, n) != 0 || std::strncmp(real + n, "/pts/", 5) != 0 || !AllDigits(real + n + 5)) {
    return false;
  }
  struct statfs fs {};
  return statfs(real, &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC;
}

// A UUCP lock file LCK..BASE holds unless the process it names is gone (a
// stale lock, which serial programs remove). It holds the owner's process id
// as ten ASCII digits or, in the old form, as a 4-byte binary integer.
bool LockFileHolds(const SysSerialRoots& roots, const char* base) {
  char name[NAME_MAX + 1];
  char path[PATH_MAX];
  if (std::snprintf(name, sizeof name, "LCK..%s", base) >= static_cast<int>(sizeof name) ||
      !PathJoin(path, roots.LockDir, name)) {
    return false;
  }
  char text[64];
  const ssize_t n = SmallFileRead(path, text, sizeof text);
  if (n < 0) {
    return n != -ENOENT;  // a lock that cannot be read still claims the line
  }
  long pid = -1;
  int32_t binary = 0;
  if (n == 4 && std::sscanf(text, " %ld", &pid) != 1) {
    std::memcpy(&binary, text, sizeof binary);
    pid = binary;
  } else if (std::sscanf(text, " %ld", &pid) != 1) {
    pid = -1;
  }
  char pidText[24];
  std::snprintf(pidText, sizeof pidText, "%ld", pid);
  if (pid <= 0 || !PathJoin(path, roots.Proc, pidText)) {
    return true;  // no owner to ask: the lock is respected
  }
  struct stat st {};
  return stat(path, &st) == 0 || errno != ENOENT;
}

// Another process has a descriptor of the device open. Processes whose
// descriptors cannot be seen (another user's, for an unprivileged server)
// are passed over. Only links to /dev are followed, so the look never reaches
// into another file system's files.
bool OpenElsewhere(const char* procDir, dev_t rdev) {
  DIR* procs = opendir(procDir);
  if (procs == nullptr) {
    return false;
  }
  const long self = static_cast<long>(getpid());
  bool found = false;
  while (!found) {
    const struct dirent* p = readdir(procs);
    if (p == nullptr) {
      break;
    }
    char fdDir[PATH_MAX];
    if (!AllDigits(p->d_name) || std::atol(p->d_name) == self || !PathJoin(fdDir, procDir, p->d_name) ||
        std::strlen(fdDir) + 3 >= sizeof fdDir) {
      continue;
    }
    std::strcat(fdDir, "/fd");
    DIR* fds = opendir(fdDir);
    if (fds == nullptr) {
      continue;
    }
    while (!found) {
      const struct dirent* f = readdir(fds);
      if (f == nullptr) {
        break;
      }
      char link[PATH_MAX];
      char target[PATH_MAX];
      if (f->d_name[0] == '.' || !PathJoin(link, fdDir, f->d_name)) {
        continue;
      }
      const ssize_t n = readlink(link, target, sizeof target - 1);
      if (n < 5 || std::strncmp(target, "/dev/", 5) != 0) {
        continue;
      }
      struct stat st {};
      found = stat(link, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
    }
    closedir(fds);
  }
  closedir(procs);
  return found;
}

// The server's own terminal: its controlling terminal (tty_nr of
// PROC/self/stat) or the device behind a standard stream. Tapping it would
// take the operator's keyboard and screen.
bool OwnTerminal(const char* procDir, dev_t rdev) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
      return true;
    }
  }
  char path[PATH_MAX];
  char text[1024];
  if (!PathJoin(path, procDir, "self/stat") || SmallFileRead(path, text, sizeof text) <= 0) {
    return false;
  }
  const char* afterName = std::strrchr(text, ')');  // the command name may hold anything
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  long ttyNr = 0;
  if (afterName == nullptr ||
      std::sscanf(afterName + 1, " %c %ld %ld %ld %ld", &state, &ppid, &pgrp, &session, &ttyNr) != 5 || ttyNr == 0) {
    return false;
  }
  const auto nr = static_cast<unsigned long>(ttyNr);
  return makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00)) == rdev;
}

// The check of a device node once it is known to be a character device:
// a serial line or a pseudo-terminal's slave, not the server's own.
int NodeCheck(const SysSerialRoots& roots, const struct stat& st, const char* real, SysSerialChecked* checked) {
  if (ResolvedFoldersWritableByAll(roots.Dev, real)) {
    checked->Refusal = SysSerialRefusal::UnsafeFolder;
    return EACCES;
  }
  const char* base = std::strrchr(real, '/') + 1;
  const ClassListing listing = ListedInClass(roots.ClassDir, base, st.st_rdev);
  if (listing != ClassListing::Line && !IsPtySlave(roots.Dev, real)) {
    // A terminal the class folder knows without a device: a virtual
    // terminal, the console or "tty", which stands for the caller's own.
    checked->Refusal = listing == ClassListing::NoDevice ? SysSerialRefusal::NotListed : SysSerialRefusal::None;
    return ENOTTY;
  }
  if (OwnTerminal(roots.Proc, st.st_rdev)) {
    checked->Refusal = SysSerialRefusal::OwnTerminal;
    return EACCES;
  }
  return 0;
}

// 0 when the path is a terminal the system lists (an entry of /sys/class/tty
// with its device number and a device behind it, or a pseudo-terminal's
// slave), not the server's own, reached through no folder anyone may write
// to, that no other process has open and no UUCP lock file (LCK..NAME)
// claims; ENOENT, ENOTTY, EACCES or EBUSY otherwise. "/dev/NAME" is looked
// up as SysSerialRoots::Dev + "/NAME".
int SysLineCheck(const char* path, SysSerialChecked* checked) {
  const SysSerialRoots& roots = gSysSerialRoots;
  constexpr char kDev[] = "/dev/";
  constexpr size_t kDevLen = sizeof kDev - 1;
  checked->Path[0] = '\0';
  checked->Device = 0;
  checked->Refusal = SysSerialRefusal::None;
  if (path == nullptr || std::strncmp(path, kDev, kDevLen) != 0) {
    checked->Refusal = SysSerialRefusal::BadName;
    return EACCES;
  }
  char node[PATH_MAX];
  if (!PathJoin(node, roots.Dev, path + kDevLen)) {
    return ENAMETOOLONG;
  }
  if (FoldersWritableByAll(roots.Dev, path + kDevLen)) {
    checked->Refusal = SysSerialRefusal::UnsafeFolder;
    return EACCES;
  }
  struct stat st {};
  if (stat(node, &st) != 0) {
    return errno;
  }
  char real[PATH_MAX];
  if (!S_ISCHR(st.st_mode) || realpath(node, real) == nullptr) {
    return ENOTTY;
  }
  if (std::strlen(real) >= sizeof checked->Path) {
    return ENAMETOOLONG;
  }
  int err = NodeCheck(roots, st, real, checked);
  if (err != 0) {
    return err;
  }
  // Lock files name the line as the program that made them did: by the name
  // it was given, or by the device that name leads to.
  const char* base = std::strrchr(real, '/') + 1;
  const char* givenBase = std::strrchr(path, '/') + 1;
  if (LockFileHolds(roots, givenBase) || (std::strcmp(givenBase, base) != 0 && LockFileHolds(roots, base))) {
    return EBUSY;
  }
  err = OpenElsewhere(roots.Proc, st.st_rdev) ? EBUSY : 0;
  if (err == 0) {
    std::memcpy(checked->Path, real, std::strlen(real) + 1);
    checked->Device = static_cast<uint64_t>(st.st_rdev);
  }
  return err;
}

// poll() watches the descriptor itself.
SysWaitHandle SysWaitHandleGet(int fd) { return fd; }

constexpr SysSerialOps kSystemOps{
    &SysOpen,      &SysClose,       &SysSettingsGet, &SysSettingsApply, &SysSettingsRestore,
    &SysInputFlush, &ModemGet,      &SysWait,        &SysInputQueued,   &SysCountersGet,
    &SysRead,      &SysPortsScan,   &SysLowLatencyGet, &SysLowLatencySet, &SysLatencyTimerGet,
    &SysLatencyTimerSet, &SysLineCheck, &SysWaitHandleGet,
};

}  // namespace

constinit const SysSerialOps kSysSerialSvcDefault = kSystemOps;
constinit SysSerialOps gSysSerialSvc = kSystemOps;

bool SysSerialErrorIsFinal(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EBADF;
}


bool SysSerialErrorIsUnsupported(int err) { return IsUnsupported(err) || err == ENOENT; }

namespace {
constexpr std::array<SysSerialErrorWord, 4> kErrorWords{{
    {EIO, "I/O error"},
    {ENXIO, "the device is gone"},
    {ENODEV, "the device is gone"},
    {EBADF, "its descriptor is gone"},
}};
}  // namespace

constinit const std::span<const SysSerialErrorWord> kSysSerialErrorWords{kErrorWords};
