// AuditTrail.cpp -- the audit trail: one line when a connection is served and one when it ends, to the log and the system's event log.
#include <array>
#include <cstring>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/comm/IpPrefix.h"
#include "server/ServerInternal.h"

namespace {

constexpr const char* kLogModule = "TARMOServer";
constexpr const char* kServeFn = "TARMOClientServe()";

// Indexed by AuditEnd.
constexpr std::array<const char*, 5> kEndTexts{{
    "closed by the analyser",
    "displaced",
    "send failed",
    "server stopped",
    "medium failed",
}};
static_assert(kEndTexts.size() == static_cast<size_t>(server_detail::AuditEnd::MediumFailed) + 1,
              "one text for each way a connection ends");

// The port of a socket address, kept in network order.
uint32_t PeerPort(const ORBAOsSockAddr& sa) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&sa.Port);
  return static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
}

}  // namespace

void server_detail::AuditWhoCat(StrBuf* b, const ClientSlot* c) {
  if (c->Tls) {
    ORBAStrBufCStrCat(b, "cn:");
    ORBAStrBufEscapedCat(b, c->PeerCommonName, std::strlen(c->PeerCommonName));
  } else {
    ORBAStrBufCStrCat(b, "plain");
  }
  ORBAStrBufCStrCat(b, " from ");
  ORBAOsCommIpPrefixAddr peer;
  ORBAOsCommIpPrefixAddrOfSockaddr(&peer, &c->Endpoint.Peer);
  ORBAOsCommIpPrefixAddrStrBufCat(b, &peer);
  ORBAStrBufCStrCat(b, " port ");
  ORBAStrBufUDecCat(b, PeerPort(c->Endpoint.Peer));
}

void server_detail::AuditConfigCat(StrBuf* b, const char* text, uint32_t textLen) {
  const size_t len = strnlen(text, textLen);
  ORBAStrBufEscapedCat(b, text, len < kAuditConfigShown ? len : kAuditConfigShown);
  if (len > kAuditConfigShown) ORBAStrBufCStrCat(b, "...");
}

void server_detail::AuditServedLog(ClientSlot* c, const char* text, uint32_t textLen) {
  c->ServedTenths = ORBAOsWin32TenthsGet();
  StrBufN<200> who;
  AuditWhoCat(&who.Buf, c);
  StrBufN<ORBAStrBufEscapedSize(kAuditConfigShown) + 8> config;
  AuditConfigCat(&config.Buf, text, textLen);
  ORBA_LOG_EVENT(ORBA_LOG_INFO, kORBALogEventInformation, "%s: Audit: analyser %s served, configuration \"%s\"",
                 kServeFn, who.c_str(), config.c_str());
}

void server_detail::AuditEndedLog(const ClientSlot* c, AuditEnd why) {
  const uint32_t tenths = ORBAOsTenthsDiffWOv(ORBAOsWin32TenthsGet(), c->ServedTenths);
  StrBufN<200> who;
  AuditWhoCat(&who.Buf, c);
  ORBA_LOG_EVENT(ORBA_LOG_INFO, kORBALogEventInformation,
                 "%s: Audit: analyser %s ended after %u.%u s, %llu data frames, %llu bytes sent; %s", kServeFn,
                 who.c_str(), tenths / 10, tenths % 10, static_cast<unsigned long long>(c->DataFramesSent),
                 static_cast<unsigned long long>(c->BytesSent), kEndTexts[static_cast<size_t>(why)]);
}
