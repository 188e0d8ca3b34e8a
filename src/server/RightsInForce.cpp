// RightsInForce.cpp -- the rights in force: read from the file at start and on reload, swapped while connections read them, and the check of a connection's configuration.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "server/Rights.h"
#include "server/ServerInternal.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kServeFn = "TARMOClientServe()";
constexpr size_t kFileMax = 1024 * 1024;  // a rights file is a few lines; more is not one
constexpr const char* kNotAllowed = "Medium not allowed for this analyser";

// A connection takes its own reference under the lock and reads the set
// without it; a reload puts a new set in place, the old one lives on while read.
std::mutex gRightsLock;
std::shared_ptr<const TARMORightsSet> gRights;  // null: no rights file, everything allowed
std::string gRightsPath;

std::shared_ptr<const TARMORightsSet> RightsInForce() {
  std::lock_guard<std::mutex> lock(gRightsLock);
  return gRights;
}

// The file's text; false (logged as fn's) when it cannot be read whole.
bool FileRead(const char* fn, const char* path, std::string* text) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    StrBufN<80> why;
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Rights file \"%s\" cannot be read; %s", fn, path,
             ORBAStrBufRuntimeErrorCStr(&why.Buf, errno));
    return false;
  }
  text->clear();
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text->size() <= kFileMax) text->append(chunk, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || text->size() > kFileMax) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Rights file \"%s\" cannot be read; %s", fn, path,
             failed ? "read error" : "longer than 1 MiB");
    return false;
  }
  return true;
}

// The rules of the file, or null (logged as fn's, with the line at fault).
std::shared_ptr<const TARMORightsSet> FileParse(const char* fn, const char* path) {
  std::string text;
  if (!FileRead(fn, path, &text)) return nullptr;
  auto set = std::make_shared<TARMORightsSet>();
  TARMORightsError error{};
  if (TARMORightsParse(text.data(), text.size(), set.get(), &error) != ORBA_ST_OK) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Rights file \"%s\", line %u: %s", fn, path, error.Line, error.Why);
    return nullptr;
  }
  return set;
}

}  // namespace

StatusCode TARMORightsLoad(const char* path) {
  constexpr const char* kFn = "TARMORightsLoad()";
  std::shared_ptr<const TARMORightsSet> set = FileParse(kFn, path);
  if (set == nullptr) return ORBA_ST_INVALID;
  const size_t count = set->Rules.size();
  {
    std::lock_guard<std::mutex> lock(gRightsLock);
    gRights = std::move(set);
    gRightsPath = path;
  }
  ORBA_LOG(ORBA_LOG_INFO, "%s: Rights file \"%s\": %zu rule(s) in force", kFn, path, count);
  return ORBA_ST_OK;
}

void TARMORightsReload() {
  constexpr const char* kFn = "TARMORightsReload()";
  std::string path;
  size_t inForce = 0;
  {
    std::lock_guard<std::mutex> lock(gRightsLock);
    path = gRightsPath;
    inForce = gRights != nullptr ? gRights->Rules.size() : 0;
  }
  if (path.empty()) return;
  std::shared_ptr<const TARMORightsSet> set = FileParse(kFn, path.c_str());
  if (set == nullptr) {
    ORBA_LOG(ORBA_LOG_WARNING, "%s: Rights file \"%s\" not reloaded; the %zu rule(s) in force stay", kFn,
             path.c_str(), inForce);
    return;
  }
  const size_t count = set->Rules.size();
  {
    std::lock_guard<std::mutex> lock(gRightsLock);
    gRights = std::move(set);
  }
  ORBA_LOG(ORBA_LOG_INFO, "%s: Rights file \"%s\" reloaded: %zu rule(s) in force", kFn, path.c_str(), count);
}

void TARMORightsClear() {
  std::lock_guard<std::mutex> lock(gRightsLock);
  gRights = nullptr;
  gRightsPath.clear();
}

namespace {

constexpr uint32_t kMediaMax = 2;  // a pair's two lines at most
static_assert(kMediaMax == sizeof(ClientSlot::Source) / sizeof(ClientSlot::Source[0]), "one medium per source");

struct FormatKind {
  uint32_t Format;
  TARMORightsMediumKind Kind;
};
constexpr FormatKind kFormatKinds[] = {
    {kTARMOFormatSerial, TARMORightsMediumKind::Serial},
    {kTARMOFormatSerialParsing, TARMORightsMediumKind::Serial},
    {kTARMOFormatPcap, TARMORightsMediumKind::Pcap},
    {kTARMOFormatSockRaw, TARMORightsMediumKind::SockRaw},
};

// The device name of a serial source as the analyser gave it: its path without the device folder.
const char* SerialName(const TARMOSource& s) {
  const char* path = s.Medium.Serial.DevicePath;
  const size_t n = std::strlen(kTARMOSerialDevicePrefix);
  return std::strncmp(path, kTARMOSerialDevicePrefix, n) == 0 ? path + n : path;
}

// What the parsed configuration asks for. The raw socket keeps its
// interface's address only: its name is the whole text after the prefix.
uint32_t MediaOf(const ClientSlot* c, const char* text, TARMORightsMedium* media) {
  TARMORightsMediumKind kind = TARMORightsMediumKind::Any;
  for (const FormatKind& f : kFormatKinds) {
    if (f.Format == c->Format) kind = f.Kind;
  }
  const size_t prefix = c->Descriptor != nullptr ? std::strlen(c->Descriptor->Prefix) : 0;
  const char* afterPrefix = std::strlen(text) >= prefix ? text + prefix : text;
  if (kind == TARMORightsMediumKind::Serial) {
    const uint32_t count = c->SourceCount < kMediaMax ? c->SourceCount : kMediaMax;
    for (uint32_t i = 0; i < count; ++i) media[i] = {kind, SerialName(c->Source[i])};
    return count;
  }
  media[0] = {kind, kind == TARMORightsMediumKind::Pcap ? c->Source[0].Medium.Pcap.Device : afterPrefix};
  return 1;
}

}  // namespace

namespace {

const TARMORightsRule* RuleOf(const ClientSlot* c, const TARMORightsSet* set) {
  TARMORightsWho who{};
  who.Tls = c->Tls != 0;
  who.CommonName = c->PeerCommonName;
  who.Fingerprint = c->PeerFingerprint;
  ORBAOsCommIpPrefixAddrOfSockaddr(&who.Peer, &c->Endpoint.Peer);
  return TARMORightsRuleFind(set, &who);
}

// The refusal: its WARNING line and the NACK; rule null when none named the analyser.
void NotAllowed(ClientSlot* c, const char* text, uint32_t textLen, const TARMORightsRule* rule) {
  using server_detail::AuditConfigCat;
  using server_detail::AuditWhoCat;
  using server_detail::kAuditConfigShown;
  StrBufN<server_detail::kAuditWhoSize> whom;
  AuditWhoCat(&whom.Buf, c);
  StrBufN<ORBAStrBufEscapedSize(kAuditConfigShown) + 8> config;
  AuditConfigCat(&config.Buf, text, textLen);
  StrBufN<40> why;
  if (rule == nullptr) {
    ORBAStrBufCStrCpy(&why.Buf, "no rule for this analyser");
  } else {
    ORBAStrBufCStrCpy(&why.Buf, "rights line ");
    ORBAStrBufUDecCat(&why.Buf, rule->Line);
  }
  ORBA_LOG(ORBA_LOG_WARNING, "%s: Analyser %s: configuration \"%s\" not allowed (%s)", kServeFn, whom.c_str(),
           config.c_str(), why.c_str());
  (void)TARMOClientNAckSend(c, kNotAllowed);
}

}  // namespace

bool server_detail::RightsKnown(ClientSlot* c, const char* text, uint32_t textLen) {
  const std::shared_ptr<const TARMORightsSet> set = RightsInForce();
  if (set == nullptr || RuleOf(c, set.get()) != nullptr) return true;
  NotAllowed(c, text, textLen, nullptr);
  return false;
}

bool server_detail::RightsAdmit(ClientSlot* c, const char* text, uint32_t textLen) {
  c->Keep = 0;
  const std::shared_ptr<const TARMORightsSet> set = RightsInForce();
  if (set == nullptr) return true;
  TARMORightsMedium media[kMediaMax];
  const uint32_t count = MediaOf(c, text, media);
  const TARMORightsRule* rule = RuleOf(c, set.get());
  if (rule != nullptr && TARMORightsRuleAllows(rule, media, count)) {
    c->Keep = rule->Keep;
    return true;
  }
  NotAllowed(c, text, textLen, rule);
  return false;
}
