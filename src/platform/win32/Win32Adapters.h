// Win32Adapters.h -- the system's adapter list (GetAdaptersAddresses) and wide texts in UTF-8, for the capture services.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Fills buf with the adapters of that address family (AF_UNSPEC: all); the
// first record is at buf->data(). 0, or the system's error number. The list
// may grow between the size query and the call, so the call is repeated.
inline ULONG Win32AdaptersGet(ULONG family, std::vector<uint8_t>* buf) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf->assign(size, 0);
    const ULONG r =
        GetAdaptersAddresses(family, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()), &size);
    if (r == ERROR_NO_DATA) {
      buf->clear();  // no adapter at all
      return NO_ERROR;
    }
    if (r != ERROR_BUFFER_OVERFLOW) {
      if (r != NO_ERROR) buf->clear();
      return r;
    }
  }
  buf->clear();
  return ERROR_BUFFER_OVERFLOW;
}

inline const IP_ADAPTER_ADDRESSES* Win32AdaptersFirst(const std::vector<uint8_t>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

// A wide text in UTF-8 within size bytes, NUL included; false (out empty)
// when it does not fit or does not convert.
inline bool Win32Utf8Of(const wchar_t* text, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  if (text == nullptr) return true;
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}
