# TarmoTls.cmake -- the TLS library `tarmo_tls` (src/platform/sys/SysTls.h): OpenSSL on Linux, Schannel on Windows; the server and tarmo-tap link it.
#
# It links nothing of the server's log, so the analyser tool can take it as
# it is. Its platform files are kept out of the server library's folder glob
# (cmake/TarmoSources.cmake).

if(WIN32)
  # Schannel: src/platform/win32/Win32Tls.cpp. Until that file is there, the
  # Windows build refuses every TLS context with a reason (Win32TlsAbsent.cpp),
  # so that the rest of the Windows build stays whole.
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/platform/win32/Win32Tls.cpp)
    add_library(tarmo_tls STATIC ${CMAKE_SOURCE_DIR}/src/platform/win32/Win32Tls.cpp)
    target_link_libraries(tarmo_tls PUBLIC secur32 crypt32 ws2_32)
  else()
    add_library(tarmo_tls STATIC ${CMAKE_SOURCE_DIR}/src/platform/win32/Win32TlsAbsent.cpp)
  endif()
else()
  find_package(OpenSSL 3.0 REQUIRED)
  add_library(tarmo_tls STATIC ${CMAKE_SOURCE_DIR}/src/platform/posix/PosixTls.cpp)
  target_link_libraries(tarmo_tls PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()
target_include_directories(tarmo_tls PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarmo_tls PRIVATE tarmo_warnings)
