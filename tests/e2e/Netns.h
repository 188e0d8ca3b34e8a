// Netns.h -- run a piece of test code inside a named network namespace (made with "ip netns add").
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace tarmo_e2e {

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

}  // namespace tarmo_e2e
