# TarmoTls.cmake -- the TLS library `tarmo_tls` (src/platform/sys/SysTls.h): OpenSSL on Linux, Schannel on Windows; the server and tarmo-tap link it.
#
# It links nothing of the server's log, so the analyser tool can take it as
# it is. Its platform files are kept out of the server library's folder glob
# (cmake/TarmoSources.cmake).

if(WIN32)
  add_library(tarmo_tls STATIC ${CMAKE_SOURCE_DIR}/src/platform/win32/Win32Tls.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/win32/Win32TlsCert.cpp)
  # Schannel, the certificate stores and chains, CNG keys (EC) and their check.
  target_link_libraries(tarmo_tls PUBLIC secur32 crypt32 ncrypt bcrypt ws2_32)
else()
  find_package(OpenSSL 3.0 REQUIRED)
  add_library(tarmo_tls STATIC ${CMAKE_SOURCE_DIR}/src/platform/posix/PosixTls.cpp)
  target_link_libraries(tarmo_tls PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()
target_include_directories(tarmo_tls PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarmo_tls PRIVATE tarmo_warnings)
