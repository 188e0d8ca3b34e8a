// ServerInternal.h -- what the server's files share among themselves: the server's state, the send lock, the refusal, the slot's medium.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "server/Server.h"

namespace server_detail {

// The one server. Its listener thread owns the slots; a connection looks at
// the other slots only to wait for a line that an ending one releases.
extern ServerState gServer;

// Every send goes out under SendSem: take the lock, then send and give it
// back; a failure of either is reported as fn's (OutgoingFrames.cpp).
[[nodiscard]] StatusCode SendLockTake(ClientSlot* c, const char* fn);
[[nodiscard]] StatusCode SendLockedThenGive(ClientSlot* c, const char* fn, const uint8_t* head, uint32_t headLen,
                                            const uint8_t* payload, uint32_t payloadLen);

// Set once the process is stopping: connections end without a word.
[[nodiscard]] bool ServerStopping();

// A connection whose handshake was valid joins the served ones; when four are
// served already, the oldest is displaced first (Listener.cpp). False, logged,
// when it was displaced itself meanwhile or the oldest did not go.
[[nodiscard]] bool SlotAdmit(ClientSlot* c);

// Whether the slot's thread is in its TLS handshake: a displacement or the
// stop then ends the socket, so that the handshake ends at once (Listener.cpp).
void SlotTlsHandshaking(ClientSlot* c, bool on);
// Whether the connection that got number in slot c is still there, and
// *served whether it counts among the served ones (Listener.cpp).
[[nodiscard]] bool SlotServes(const ClientSlot* c, uint32_t number, bool* served);

// A refusal of the handshake or the configuration: logged as
// TARMOClientServe's, sent as the NACK (ClientService.cpp).
void RefuseWith(ClientSlot* c, const char* reason);

// Whether the rights in force let the connection's analyser tap the media its
// configuration (text, textLen bytes) names; sets its Keep. A refusal is
// logged and answered with the NACK (RightsInForce.cpp).
[[nodiscard]] bool RightsAdmit(ClientSlot* c, const char* text, uint32_t textLen);
// Before the configuration is parsed: an analyser that no rule names is
// refused as RightsAdmit refuses it, so the parse's own refusals (which
// interfaces and lines there are) never reach it.
[[nodiscard]] bool RightsKnown(ClientSlot* c, const char* text, uint32_t textLen);

// The audit trail (AuditTrail.cpp): who an analyser is, "cn:NAME from ADDR
// port N" for a TLS connection, "plain from ADDR port N" for another.
void AuditWhoCat(StrBuf* b, const ClientSlot* c);
constexpr uint32_t kAuditWhoSize = ORBAStrBufEscapedSize(sizeof(ClientSlot::PeerCommonName)) + 80;  // room for it
// A configuration as the log shows it: escaped, cut after this many bytes ("...").
constexpr uint32_t kAuditConfigShown = 100;
void AuditConfigCat(StrBuf* b, const char* text, uint32_t textLen);
// The served connection's line; its duration counts from here.
void AuditServedLog(ClientSlot* c, const char* text, uint32_t textLen);
enum class AuditEnd : uint8_t { ClosedByAnalyser, Displaced, SendFailed, ServerStopped, MediumFailed };
void AuditEndedLog(const ClientSlot* c, AuditEnd why);

// The descriptor kept from parse time, when it stands for the slot's Medium
// and Format and has the wanted operation; else null.
template <typename Op>
const TARMOMedium* SlotMedium(const ClientSlot* c, Op TARMOMedium::*op) {
  const TARMOMedium* m = c->Descriptor;
  return m != nullptr && m->Medium == c->Medium && m->Format == c->Format && m->*op != nullptr ? m : nullptr;
}

}  // namespace server_detail
