// Netns.h -- network namespaces of the root tests and benchmarks: a private one, a veth pair, named ones, the skip without root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Skips the running test, with the reason, unless the process is root.
#define TARMO_SKIP_UNLESS_ROOT(reason) \
  if (geteuid() != 0) GTEST_SKIP() << (reason)

namespace tarmo_test {

// Runs a command line with its output discarded; true when it exited with 0.
inline bool Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The text of a small file (a /sys attribute) without its line end; empty
// when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    std::fclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs f on a thread that has entered the named network namespace: sockets and
// processes made there belong to it, wherever they are used afterwards.
inline bool InNetns(const std::string& ns, const std::function<void()>& f) {
  bool entered = false;
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) f();
  });
  t.join();
  return entered;
}

// The test process (and the server it starts) in a network namespace of its
// own, with loop-back up. A mount namespace too: /sys shows the interfaces of
// the namespace that mounted it, so the new one gets its own /sys. What is
// made inside vanishes with the process, even after a crash; Leave (or the
// destructor) returns the process to its old namespaces.
class PrivateNetns {
 public:
  PrivateNetns() = default;
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;
  ~PrivateNetns() { (void)Leave(nullptr); }

  // False, with the step that failed in *failed, when it could not be made.
  bool Enter(std::string* failed) {
    oldNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    oldMnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (oldNet_ < 0 || oldMnt_ < 0) return Failed(failed, "open /proc/self/ns");
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Failed(failed, "unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed(failed, "mount private");
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return Failed(failed, "mount /sys");
    if (!Shell("ip link set lo up")) return Failed(failed, "ip link set lo up", false);
    return true;
  }

  // True when the process is back in its old namespaces (or never left them).
  bool Leave(std::string* failed) {
    bool ok = true;
    if (oldMnt_ >= 0) {
      if (setns(oldMnt_, CLONE_NEWNS) != 0) ok = Failed(failed, "setns mnt");
      close(oldMnt_);
      oldMnt_ = -1;
    }
    if (oldNet_ >= 0) {
      if (setns(oldNet_, CLONE_NEWNET) != 0) ok = Failed(failed, "setns net");
      close(oldNet_);
      oldNet_ = -1;
    }
    return ok;
  }

 private:
  static bool Failed(std::string* failed, const char* step, bool withErrno = true) {
    if (failed != nullptr) *failed = std::string(step) + (withErrno ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }

  int oldNet_ = -1;
  int oldMnt_ = -1;
};

// True once the interface reports its carrier up, within 2 s.
inline bool CarrierWait(const std::string& ifname) {
  for (int i = 0; i < 100; ++i) {
    if (FileText("/sys/class/net/" + ifname + "/operstate") == "up") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A veth pair A-B in the current namespace, without IPv6 chatter (router
// solicitations, MLD): A has net.1/24, and net.2 is bound statically to B's
// hardware address, so datagrams to it leave A and arrive at B without any
// ARP. Make is true once B's carrier is up; otherwise *failed names the step.
struct VethPair {
  std::string A, B, MacB;

  bool Make(const std::string& a, const std::string& b, const std::string& net, std::string* failed) {
    A = a;
    B = b;
    const std::vector<std::string> steps = {
        "ip link add " + A + " type veth peer name " + B,
        "sysctl -qw net.ipv6.conf." + A + ".disable_ipv6=1",
        "sysctl -qw net.ipv6.conf." + B + ".disable_ipv6=1",
        "ip addr add " + net + ".1/24 dev " + A,
        "ip link set " + A + " up",
        "ip link set " + B + " up",
    };
    for (const std::string& s : steps) {
      if (!Shell(s)) {
        *failed = s;
        return false;
      }
    }
    MacB = FileText("/sys/class/net/" + B + "/address");
    const std::string neigh = "ip neigh replace " + net + ".2 lladdr " + MacB + " dev " + A + " nud permanent";
    if (MacB.empty() || !Shell(neigh)) {
      *failed = neigh;
      return false;
    }
    if (!CarrierWait(B)) {
      *failed = "carrier of " + B;
      return false;
    }
    return true;
  }
};

// One named namespace with only its loop-back, up: no traffic but the test's.
// The name is "tarmo-STEM-PID"; the namespace goes when the object goes.
class NamedNetns {
 public:
  explicit NamedNetns(const std::string& stem) : Name("tarmo-" + stem + "-" + std::to_string(getpid())) {}
  ~NamedNetns() { Remove(); }
  NamedNetns(const NamedNetns&) = delete;
  NamedNetns& operator=(const NamedNetns&) = delete;

  bool Create() {
    Remove();  // a leftover of an earlier run that was killed
    return Shell("ip netns add " + Name) && Shell("ip -n " + Name + " link set lo up");
  }
  void Remove() { (void)Shell("ip netns del " + Name); }

  const std::string Name;
};

// Two named namespaces joined by a veth pair; only they ever see its traffic.
// The names are "tarmo-STEM-A-PID" and "tSTEMAPID" (the same with B); both
// namespaces go, taking the pair with them, whenever the object goes, failed
// test or not.
class NamedPair {
 public:
  NamedPair(const std::string& stem, char a, char b) {
    const std::string id = std::to_string(getpid());
    NsA = "tarmo-" + stem + "-" + a + "-" + id;
    NsB = "tarmo-" + stem + "-" + b + "-" + id;
    IfA = "t" + stem + a + id;
    IfB = "t" + stem + b + id;
  }
  ~NamedPair() { Remove(); }
  NamedPair(const NamedPair&) = delete;
  NamedPair& operator=(const NamedPair&) = delete;

  // Each side gets its addresses (with /24) on its end of the pair; with
  // ipv6Off neither namespace speaks IPv6. False, with the step that failed
  // in Failed, when a step failed.
  bool Create(const std::vector<std::string>& addrsA, const std::vector<std::string>& addrsB,
              bool ipv6Off = false) {
    Remove();  // a leftover of an earlier run that was killed
    std::vector<std::string> steps = {
        "ip netns add " + NsA,
        "ip netns add " + NsB,
        "ip link add " + IfA + " netns " + NsA + " type veth peer name " + IfB + " netns " + NsB,
    };
    if (ipv6Off) {
      for (const std::string& ns : {NsA, NsB}) {
        steps.push_back("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
      }
    }
    for (const std::string& addr : addrsA) steps.push_back("ip -n " + NsA + " addr add " + addr + "/24 dev " + IfA);
    for (const std::string& addr : addrsB) steps.push_back("ip -n " + NsB + " addr add " + addr + "/24 dev " + IfB);
    for (const std::string& ns : {NsA, NsB}) steps.push_back("ip -n " + ns + " link set lo up");
    steps.push_back("ip -n " + NsA + " link set " + IfA + " up");
    steps.push_back("ip -n " + NsB + " link set " + IfB + " up");
    for (const std::string& s : steps) {
      if (!Shell(s)) {
        Failed = s;
        return false;
      }
    }
    return true;
  }

  void Remove() {
    // The names are made here from fixed text and the process id.
    (void)Shell("ip netns del " + NsA);
    (void)Shell("ip netns del " + NsB);
  }

  std::string NsA, NsB, IfA, IfB, Failed;
};

}  // namespace tarmo_test
