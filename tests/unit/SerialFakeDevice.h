// SerialFakeDevice.h -- a scripted serial device behind the serial service table, for driver and source tests.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "SvcGuard.h"
#include "platform/sys/SysSerial.h"

namespace tarmo_test {

// What the fake device does and what was done to it. One instance; the
// service table entries below read and write it.
struct SerialFake {
  // Behaviour.
  int CheckErr = 0;
  SysSerialRefusal CheckRefusal = SysSerialRefusal::None;  // what the check says with CheckErr
  int OpenErr = 0;
  int SettingsGetErr = 0;
  int ApplyErr = 0;
  int RestoreErr = 0;
  int FlushErr = 0;
  int CloseErr = 0;
  int ModemErr = 0;
  int QueueErr = 0;
  int CountersErr = 0;
  int ReadErr = 0;
  uint8_t HasModem = 1;
  uint32_t Modem = 0;
  uint8_t HasCounters = 1;
  SysSerialCounters Counters{};
  std::deque<uint32_t> WaitEvents;  // one entry per wait; empty: time-out
  int WaitErr = 0;
  std::string Input;                // bytes queued on the line
  SysSerialSaved Saved{};         // what SettingsGet reports
  int LowLatencyGetErr = ENOTTY;    // like a pseudo-terminal: no such setting
  int LowLatencySetErr = 0;
  uint8_t LowLatency = 0;

  // Record.
  std::vector<std::string> Checked;
  std::vector<std::string> Opened;
  int Closes = 0;
  int Restores = 0;
  int Applies = 0;
  int Reads = 0;
  SysSerialLineSettings Applied{};
  SysSerialSaved RestoredWith{};
  std::vector<int32_t> WaitTimeouts;
  std::vector<uint8_t> LowLatencySets;

  static SerialFake& Get() {
    static SerialFake f;
    return f;
  }
  void Reset() { *this = SerialFake{}; }
};

constexpr int kSerialFakeFd = 77;

// Latency timers are looked up here unless a test makes a sysfs folder of its own.
constexpr const char* kSerialFakeNoSysfs = "/nonexistent/tarmo-test-sysfs";

// Puts the fake device into the serial service table, fresh; the caller holds
// a SerialSvcGuard for as long as it uses it.
inline void SerialFakeInstall() {
  SerialFake::Get().Reset();
  gSysSerialRoots.ClassDir = kSerialFakeNoSysfs;
  std::memset(SerialFake::Get().Saved.Opaque, 0x5A, sizeof SerialFake::Get().Saved.Opaque);
  SysSerialOps* ops = &gSysSerialSvc;
  ops->LineCheck = [](const char* path, SysSerialChecked* checked) {
    SerialFake& f = SerialFake::Get();
    f.Checked.emplace_back(path);
    *checked = SysSerialChecked{};
    std::snprintf(checked->Path, sizeof checked->Path, "%s", path);
    checked->Refusal = f.CheckRefusal;
    return f.CheckErr;
  };
  ops->Open = [](SysSerialChecked* checked, int* fd) {
    SerialFake& f = SerialFake::Get();
    f.Opened.emplace_back(checked->Path);
    *fd = f.OpenErr == 0 ? kSerialFakeFd : -1;
    return f.OpenErr;
  };
  ops->Close = [](int) {
    ++SerialFake::Get().Closes;
    return SerialFake::Get().CloseErr;
  };
  ops->SettingsGet = [](int, SysSerialSaved* saved) {
    SerialFake& f = SerialFake::Get();
    *saved = f.Saved;
    saved->HasModemLines = f.HasModem;
    return f.SettingsGetErr;
  };
  ops->SettingsApply = [](int, const SysSerialLineSettings* s) {
    SerialFake& f = SerialFake::Get();
    ++f.Applies;
    f.Applied = *s;
    return f.ApplyErr;
  };
  ops->SettingsRestore = [](int, const SysSerialSaved* saved) {
    SerialFake& f = SerialFake::Get();
    ++f.Restores;
    f.RestoredWith = *saved;
    return f.RestoreErr;
  };
  ops->InputFlush = [](int) { return SerialFake::Get().FlushErr; };
  ops->ModemLinesGet = [](int, uint32_t* lines, uint8_t* supported) {
    SerialFake& f = SerialFake::Get();
    *lines = f.Modem;
    *supported = f.HasModem;
    return f.ModemErr;
  };
  ops->Wait = [](int, int32_t timeoutMs, uint32_t* events) {
    SerialFake& f = SerialFake::Get();
    f.WaitTimeouts.push_back(timeoutMs);
    *events = 0;
    if (f.WaitErr != 0) {
      return f.WaitErr;
    }
    if (!f.WaitEvents.empty()) {
      *events = f.WaitEvents.front();
      f.WaitEvents.pop_front();
    }
    return 0;
  };
  ops->InputQueued = [](int, uint32_t* count) {
    SerialFake& f = SerialFake::Get();
    *count = static_cast<uint32_t>(f.Input.size());
    return f.QueueErr;
  };
  ops->CountersGet = [](int, SysSerialCounters* c, uint8_t* supported) {
    SerialFake& f = SerialFake::Get();
    *c = f.Counters;
    *supported = f.HasCounters;
    return f.CountersErr;
  };
  ops->Read = [](int, uint8_t* buffer, uint32_t want, uint32_t* got) {
    SerialFake& f = SerialFake::Get();
    ++f.Reads;
    *got = 0;
    if (f.ReadErr != 0) {
      return f.ReadErr;
    }
    const uint32_t n = want < f.Input.size() ? want : static_cast<uint32_t>(f.Input.size());
    std::memcpy(buffer, f.Input.data(), n);
    f.Input.erase(0, n);
    *got = n;
    return 0;
  };
  ops->LowLatencyGet = [](int, uint8_t* on) {
    SerialFake& f = SerialFake::Get();
    *on = f.LowLatency;
    return f.LowLatencyGetErr;
  };
  ops->LowLatencySet = [](int, uint8_t on) {
    SerialFake& f = SerialFake::Get();
    f.LowLatencySets.push_back(on);
    if (f.LowLatencySetErr == 0) f.LowLatency = on;
    return f.LowLatencySetErr;
  };
}

// Keeps the serial service table and its folders for one fixture or scope:
// the fake device, or any entry a test replaces, is gone when it ends.
struct SerialSvcGuard {
  SvcGuard<SysSerialOps> Ops{gSysSerialSvc};
  SvcGuard<SysSerialRoots> Roots{gSysSerialRoots};
};

}  // namespace tarmo_test
