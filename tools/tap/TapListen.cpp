// TapListen.cpp -- the listener opened on the first resolved address that binds; dial-ins taken one at a time, later ones turned away.
#include "TapListen.h"

#include "TapSys.h"

StatusCode TapListenOpen(TapListener* l, const std::string& address, uint16_t port, int ipVersion, std::string* why) {
  if (l == nullptr || why == nullptr) return ORBA_ST_BAD_PARAMETER;
  const bool v6 = address.find(':') != std::string::npos;
  l->Where = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  std::vector<TapSysAddress> addresses;
  if (TapSysResolve(address, port, ipVersion, &addresses, why) != ORBA_ST_OK) return ORBA_ST_OS_ERROR;
  int err = 0;
  for (const TapSysAddress& a : addresses) {
    if (TapSysListen(a, &l->Fd, &err) != ORBA_ST_OK) continue;
    if (TapSysBoundPort(l->Fd, &l->Port, &err) == ORBA_ST_OK) {
      l->Where = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(l->Port);
      return ORBA_ST_OK;
    }
    TapSysSocketClose(l->Fd);
    l->Fd = -1;
  }
  *why = addresses.empty() ? "no address of that family" : TapSysErrorText(err);
  return ORBA_ST_OS_ERROR;
}

void TapListenClose(TapListener* l) {
  if (l == nullptr) return;
  TapSysSocketClose(l->Fd);
  l->Fd = -1;
}

StatusCode TapListenTake(TapListener* l, int stopFd, int timeoutMs, int* fd, std::string* peer, int* err) {
  if (l == nullptr || fd == nullptr || peer == nullptr || err == nullptr) return ORBA_ST_BAD_PARAMETER;
  bool ready = false;
  if (TapSysWait(l->Fd, stopFd, timeoutMs, &ready, err) != ORBA_ST_OK) return ORBA_ST_OS_ERROR;
  if (!ready) return ORBA_ST_NOTHING;
  // 0: the system's send buffer and no delay, as a connection that was dialled.
  return TapSysAccept(l->Fd, 0, fd, peer, err);
}

void TapListenRefuseWaiting(TapListener* l, std::vector<std::string>* refused) {
  if (l == nullptr || l->Fd < 0 || refused == nullptr) return;
  for (;;) {
    int fd = -1, err = 0;
    std::string peer;
    if (TapSysAccept(l->Fd, 0, &fd, &peer, &err) != ORBA_ST_OK) return;
    TapSysSocketClose(fd);
    refused->push_back(peer);
  }
}
