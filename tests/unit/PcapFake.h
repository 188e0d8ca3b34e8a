// PcapFake.h -- a stand-in capture library for unit tests: device lists, packets and failures on demand.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "SvcGuard.h"
#include "media/capture/PcapPort.h"
#include "platform/sys/SysPcap.h"

namespace tarmo_test {

// One address of a fake device, as text ("10.0.0.1", "fe80::1") with a scope.
struct FakeAddr {
  std::string Text;
  uint32_t Scope = 0;
  bool Missing = false;  // an entry without addr
};

struct FakeDevice {
  std::string Name;
  const char* Description = nullptr;
  std::vector<FakeAddr> Addrs;
  bool NoName = false;
  int LinkType = DLT_EN10MB;  // what the system says of it; -1: no network interface at all
};

struct FakePacket {
  int Result = 1;  // what next_ex returns; 1 delivers Bytes
  std::vector<uint8_t> Bytes;
  long Sec = 0;
  long USec = 0;
};

// Everything the fake library knows and counts. One per process, reset by the
// fixture below.
struct PcapFakeState {
  std::vector<FakeDevice> Devices;
  bool FindAllDevsFails = false;
  bool CreateFails = false;
  int ActivateResult = 0;
  bool LookupnetFails = false;
  bool CompileFails = false;
  std::string CompileFailsFor;  // this one text does not compile
  bool SetfilterFails = false;
  bool StatsFail = false;
  int SelectableFd = -1;
  int Datalink = DLT_EN10MB;  // of an opened handle
  std::deque<FakePacket> Packets;  // next_ex takes from the front; empty gives 0

  // What happened.
  int Creates = 0;
  int Closes = 0;
  int Lookupnets = 0;
  int Compiles = 0;
  int Setfilters = 0;
  int Freecodes = 0;
  int NextExCalls = 0;
  std::string CompiledText;
  std::vector<std::string> CompiledTexts;  // every text given to compile, in order
  uint32_t CompiledMask = 0;
  int SnapLen = 0;
  int Promisc = 0;
  int TimeoutMs = 0;

  // Storage behind the lists handed out.
  std::list<pcap_if_t> IfNodes;
  std::list<pcap_addr_t> AddrNodes;
  std::list<sockaddr_storage> Sockaddrs;
  std::list<std::string> Strings;
  pcap_pkthdr Header{};
  std::vector<uint8_t> CurrentBytes;
  int HandleToken = 0;

  static PcapFakeState& Get() {
    static PcapFakeState s;
    return s;
  }
};

namespace pcap_fake {

inline pcap* Handle() { return reinterpret_cast<pcap*>(&PcapFakeState::Get().HandleToken); }

inline int FindAllDevs(pcap_if** list, char* errbuf) {
  PcapFakeState& s = PcapFakeState::Get();
  if (s.FindAllDevsFails) {
    std::strcpy(errbuf, "fake enumeration failure");
    return -1;
  }
  s.IfNodes.clear();
  s.AddrNodes.clear();
  s.Sockaddrs.clear();
  s.Strings.clear();
  pcap_if_t* prev = nullptr;
  pcap_if_t* first = nullptr;
  for (const FakeDevice& d : s.Devices) {
    pcap_if_t& node = s.IfNodes.emplace_back();
    std::memset(&node, 0, sizeof node);
    if (!d.NoName) {
      node.name = s.Strings.emplace_back(d.Name).data();
    }
    node.description = d.Description != nullptr ? s.Strings.emplace_back(d.Description).data() : nullptr;
    pcap_addr_t* prevAddr = nullptr;
    for (const FakeAddr& a : d.Addrs) {
      pcap_addr_t& an = s.AddrNodes.emplace_back();
      std::memset(&an, 0, sizeof an);
      if (!a.Missing) {
        sockaddr_storage& ss = s.Sockaddrs.emplace_back();
        std::memset(&ss, 0, sizeof ss);
        if (a.Text.find(':') != std::string::npos) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
          sin6->sin6_family = AF_INET6;
          EXPECT_EQ(inet_pton(AF_INET6, a.Text.c_str(), &sin6->sin6_addr), 1) << a.Text;
          sin6->sin6_scope_id = a.Scope;
        } else if (a.Text == "unix") {
          ss.ss_family = AF_UNIX;
        } else {
          auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
          sin->sin_family = AF_INET;
          EXPECT_EQ(inet_pton(AF_INET, a.Text.c_str(), &sin->sin_addr), 1) << a.Text;
        }
        an.addr = reinterpret_cast<sockaddr*>(&ss);
      }
      if (prevAddr != nullptr) {
        prevAddr->next = &an;
      } else {
        node.addresses = &an;
      }
      prevAddr = &an;
    }
    if (prev != nullptr) {
      prev->next = &node;
    } else {
      first = &node;
    }
    prev = &node;
  }
  *list = first;
  return 0;
}
inline void FreeAllDevs(pcap_if*) {}
inline const char* LibVersion() { return "fake libpcap 0.0"; }
inline pcap* Create(const char*, char* errbuf) {
  PcapFakeState& s = PcapFakeState::Get();
  if (s.CreateFails) {
    std::strcpy(errbuf, "fake: no such device");
    return nullptr;
  }
  ++s.Creates;
  return Handle();
}
inline int SetSnaplen(pcap*, int v) { PcapFakeState::Get().SnapLen = v; return 0; }
inline int SetPromisc(pcap*, int v) { PcapFakeState::Get().Promisc = v; return 0; }
inline int SetTimeout(pcap*, int v) { PcapFakeState::Get().TimeoutMs = v; return 0; }
inline int SetImmediate(pcap*, int) { return 0; }
inline int SetBufferSize(pcap*, int) { return 0; }
inline int Activate(pcap*) { return PcapFakeState::Get().ActivateResult; }
inline int SetNonblock(pcap*, int, char*) { return 0; }
inline SysWaitHandle WaitHandle(pcap*) {
  const int fd = PcapFakeState::Get().SelectableFd;
  return fd < 0 ? kSysWaitNoHandle : fd;
}
inline int Lookupnet(const char*, uint32_t* net, uint32_t* mask, char* errbuf) {
  PcapFakeState& s = PcapFakeState::Get();
  ++s.Lookupnets;
  if (s.LookupnetFails) {
    std::strcpy(errbuf, "fake: no IPv4 address assigned");
    return -1;
  }
  *net = 0x0a000000;
  *mask = 0xffffff00;
  return 0;
}
inline int Compile(pcap*, bpf_program* prog, const char* text, int, uint32_t mask) {
  PcapFakeState& s = PcapFakeState::Get();
  ++s.Compiles;
  s.CompiledText = text;
  s.CompiledTexts.emplace_back(text);
  s.CompiledMask = mask;
  prog->bf_len = 0;
  prog->bf_insns = nullptr;
  return s.CompileFails || s.CompileFailsFor == text ? -1 : 0;
}
inline int Setfilter(pcap*, bpf_program*) {
  PcapFakeState& s = PcapFakeState::Get();
  ++s.Setfilters;
  return s.SetfilterFails ? -1 : 0;
}
inline void Freecode(bpf_program*) { ++PcapFakeState::Get().Freecodes; }
inline char* Geterr(pcap*) {
  static char text[] = "fake error text";
  return text;
}
inline const char* StatusToStr(int) { return "fake status"; }
inline int NextEx(pcap*, pcap_pkthdr** header, const unsigned char** data) {
  PcapFakeState& s = PcapFakeState::Get();
  ++s.NextExCalls;
  if (s.Packets.empty()) {
    return 0;
  }
  FakePacket p = s.Packets.front();
  s.Packets.pop_front();
  if (p.Result != 1) {
    return p.Result;
  }
  s.CurrentBytes = p.Bytes;
  s.Header = pcap_pkthdr{};
  s.Header.ts.tv_sec = p.Sec;
  s.Header.ts.tv_usec = p.USec;
  s.Header.caplen = static_cast<bpf_u_int32>(p.Bytes.size());
  s.Header.len = s.Header.caplen;
  *header = &s.Header;
  *data = s.CurrentBytes.data();
  return 1;
}
inline int Stats(pcap*, pcap_stat* st) {
  PcapFakeState& s = PcapFakeState::Get();
  if (s.StatsFail) {
    return -1;
  }
  st->ps_recv = 7;
  st->ps_drop = 2;
  st->ps_ifdrop = 1;
  return 0;
}
inline void Close(pcap*) { ++PcapFakeState::Get().Closes; }
inline int Datalink(pcap*) { return PcapFakeState::Get().Datalink; }
inline int LinkTypeLookup(const char* name, int* linkType) {
  for (const FakeDevice& d : PcapFakeState::Get().Devices) {
    if (!d.NoName && d.Name == name) {
      *linkType = d.LinkType;
      return d.LinkType == -1 ? ENODEV : 0;
    }
  }
  return ENODEV;
}

inline SysPcapApi Api() {
  SysPcapApi a{};
  a.findalldevs = FindAllDevs;
  a.freealldevs = FreeAllDevs;
  a.lib_version = LibVersion;
  a.create = Create;
  a.set_snaplen = SetSnaplen;
  a.set_promisc = SetPromisc;
  a.set_timeout = SetTimeout;
  a.set_immediate_mode = SetImmediate;
  a.set_buffer_size = SetBufferSize;
  a.activate = Activate;
  a.setnonblock = SetNonblock;
  a.wait_handle = WaitHandle;
  a.lookupnet = Lookupnet;
  a.compile = Compile;
  a.setfilter = Setfilter;
  a.freecode = Freecode;
  a.geterr = Geterr;
  a.statustostr = StatusToStr;
  a.next_ex = NextEx;
  a.stats = Stats;
  a.close = Close;
  a.datalink = Datalink;
  return a;
}

}  // namespace pcap_fake

// Keeps the capture library and the platform's capture services for one
// fixture or scope: a fake library, or none, is gone when it ends.
struct PcapSvcGuard {
  SvcGuard<ORBAOsCommPcapLibrary> Library{gORBAOsCommPcapSvc};
  SvcGuard<SysPcapServices> Platform{gSysPcapSvc};
};

// Puts the fake library in place of the real one, fresh, as if it had been
// loaded; the caller holds a PcapSvcGuard for as long as it uses it.
inline void PcapFakeInstall() {
  PcapFakeState::Get() = PcapFakeState{};
  gORBAOsCommPcapSvc = ORBAOsCommPcapLibrary{true, true, pcap_fake::Api()};
  gSysPcapSvc.IfaceLinkTypeGet = pcap_fake::LinkTypeLookup;
}

// No library at all, as if the load had found none (without its log line).
inline void PcapNoLibraryInstall() { gORBAOsCommPcapSvc = ORBAOsCommPcapLibrary{true, false, {}}; }

}  // namespace tarmo_test
