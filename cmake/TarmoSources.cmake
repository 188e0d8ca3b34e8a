# TarmoSources.cmake -- the server library's sources: one list of portable modules, then the platform's folder.
#
# Include with TARMO_SOURCE_ROOT set to the folder that holds src/; sets
# TARMO_SOURCES (absolute paths). The entry of the executable
# (src/server/Main.cpp) is not part of the library.
#
# Portable modules call the services declared in src/platform/sys/; each
# platform implements them in its own folder, and only that folder is added.
# A new platform adds its folder and the branch below, nothing else.

set(TARMO_PORTABLE_SOURCES
  src/protocol/VarNum.cpp
  src/protocol/FrameScanner.cpp
  src/protocol/VTQFrames.cpp
  src/platform/BufferDump.cpp
  src/platform/Clock.cpp
  src/platform/Log.cpp
  src/platform/PlatformInit.cpp
  src/platform/OsVersion.cpp
  src/platform/Threads.cpp
  src/platform/ErrorNames.cpp
  src/platform/TextUtil.cpp
  src/platform/CalendarTime.cpp
  src/platform/StrBuf.cpp
  src/platform/TimeBase.cpp
  src/platform/MonotonicDiff.cpp
  src/platform/comm/IpEndpoint.cpp
  src/platform/comm/IpPrefix.cpp
  src/platform/comm/TcpServer.cpp
  src/media/ConfigField.cpp
  src/media/capture/NetIface.cpp
  src/media/capture/RawSocketPort.cpp
  src/media/capture/PcapPort.cpp
  src/media/capture/PcapMedium.cpp
  src/media/capture/RawSocketMedium.cpp
  src/media/serial/SerialPort.cpp
  src/media/serial/SerialMedium.cpp
  src/server/Listener.cpp
  src/server/ClientService.cpp
  src/server/ClientRequests.cpp
  src/server/OutgoingFrames.cpp
  src/server/OutQueue.cpp
  src/server/SourceTable.cpp
  src/server/ReadPass.cpp
  src/server/CommandLine.cpp
  src/server/RefusalLog.cpp
  src/server/TlsAccess.cpp
  src/server/Rights.cpp
  src/server/RightsInForce.cpp
  src/server/AuditTrail.cpp
  src/server/Reload.cpp

  src/server/DialOut.cpp
  src/server/SharedLine.cpp)

if(WIN32)
  set(TARMO_PLATFORM_DIR src/platform/win32)
else()
  set(TARMO_PLATFORM_DIR src/platform/posix)
endif()
file(GLOB TARMO_PLATFORM_SOURCES CONFIGURE_DEPENDS ${TARMO_SOURCE_ROOT}/${TARMO_PLATFORM_DIR}/*.cpp)
# The TLS services are a library of their own (cmake/TarmoTls.cmake).
list(FILTER TARMO_PLATFORM_SOURCES EXCLUDE REGEX "/(Posix|Win32)Tls[A-Za-z]*\\.cpp$")

list(TRANSFORM TARMO_PORTABLE_SOURCES PREPEND ${TARMO_SOURCE_ROOT}/)
set(TARMO_SOURCES ${TARMO_PORTABLE_SOURCES} ${TARMO_PLATFORM_SOURCES})

# A module added under src/ but not to the list above would otherwise show up
# only as a link error; name it at configure time instead.
file(GLOB_RECURSE tarmo_all_sources CONFIGURE_DEPENDS ${TARMO_SOURCE_ROOT}/src/*.cpp)
list(FILTER tarmo_all_sources EXCLUDE REGEX "/src/platform/(posix|win32)/|/src/server/Main\\.cpp$")
list(REMOVE_ITEM tarmo_all_sources ${TARMO_PORTABLE_SOURCES})
if(tarmo_all_sources)
  message(FATAL_ERROR "sources missing from TARMO_PORTABLE_SOURCES in cmake/TarmoSources.cmake: ${tarmo_all_sources}")
endif()
