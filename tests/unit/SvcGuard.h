// SvcGuard.h -- keeps a test's stand-ins in a service table for one scope, then puts the table back as it was.
#pragma once

namespace tarmo_test {

// Every test seam is a global table of one shape (gSysXxxSvc, with its
// system's entries in kSysXxxSvcDefault). A test that replaces entries holds a
// guard for as long as it needs them: as a local in the test body or a member
// of its fixture. The guard restores the whole table when the scope ends,
// however it ends, so a failed assertion never leaves a fake for the next test.
template <typename T>
class SvcGuard {
 public:
  explicit SvcGuard(T& svc) : svc_(svc), saved_(svc) {}
  // Installs replacement at once.
  SvcGuard(T& svc, const T& replacement) : SvcGuard(svc) { svc_ = replacement; }
  ~SvcGuard() { svc_ = saved_; }
  SvcGuard(const SvcGuard&) = delete;
  SvcGuard& operator=(const SvcGuard&) = delete;

 private:
  T& svc_;
  T saved_;
};

}  // namespace tarmo_test
