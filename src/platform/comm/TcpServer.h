// TcpServer.h -- the TCP server: listen, accept test, hand a connection to a client endpoint or refuse it.
#pragma once

#include "platform/Status.h"
#include "platform/comm/IpEndpoint.h"

constexpr int kORBAOsCommIpServerBacklog = 1;

// 0, or -22 (socket), -11 (option), -23 (bind), -24 (listen); a failure leaves nothing open.
[[nodiscard]] StatusCode ORBAOsCommIpServerStart(IpEndpoint* listener);
// 0 accepted into listener->Fd / listener->Peer; -3 none within TimeoutMs; -10/-11 wait failed; -25;
// -41 out of descriptors or memory for now (LastError holds the error, not logged: try again later).
[[nodiscard]] StatusCode ORBAOsCommIpServerForClientTest(IpEndpoint* listener);
// Moves the accepted connection into client (state connected); listener->Fd becomes -1. Always 0.
[[nodiscard]] StatusCode ORBAOsCommIpServerClientFork(IpEndpoint* listener, IpEndpoint* client);
// Closes the accepted connection (orderly: shutdown first). Always 0.
[[nodiscard]] StatusCode ORBAOsCommIpServerClientReject(IpEndpoint* listener);
// Closes the listening socket. Always 0.
[[nodiscard]] StatusCode ORBAOsCommIpServerShutdown(IpEndpoint* listener);
