# TarmoUnitTests.cmake -- the unit tests that need nothing of Linux, named once for both builds.
#
# The Linux build runs every tests/unit/*_test.cpp; the Windows build runs
# these under wine, beside the Windows services' own tests of tests/win32/.
# Sets TARMO_PORTABLE_UNIT_TESTS and TARMO_TAP_UNIT_TESTS (absolute paths);
# a name whose file is gone stops the configure step.

set(TARMO_PORTABLE_UNIT_TESTS
  BufferDump_test.cpp
  Clock_test.cpp
  ConfigField_test.cpp
  ErrorNames_test.cpp
  Log_test.cpp
  IpPrefix_test.cpp
  OsVersion_test.cpp
  PlatformInit_test.cpp
  TextUtil_test.cpp
  StrBuf_test.cpp
  Threads_test.cpp
  TimeBase_test.cpp
  VarNum_test.cpp
  FrameScanner_test.cpp
  CommandLine_test.cpp
  RefusalLog_test.cpp
  Rights_test.cpp
  DialOut_test.cpp
  VTQFrames_test.cpp)

# tarmo-tap's: all of them are portable (its Windows-only ones are in tests/win32/).
set(TARMO_TAP_UNIT_TESTS
  PcapngWriter_test.cpp
  TapAuth_test.cpp
  TapFraming_test.cpp
  TapListen_test.cpp
  TapPcapOverIp_test.cpp
  TapOptions_test.cpp
  TapOutput_test.cpp
  TapRing_test.cpp
  TapStream_test.cpp
  TapSys_test.cpp
  TapTelegram_test.cpp)

foreach(list IN ITEMS TARMO_PORTABLE_UNIT_TESTS TARMO_TAP_UNIT_TESTS)
  list(TRANSFORM ${list} PREPEND ${CMAKE_SOURCE_DIR}/tests/unit/)
  foreach(test IN LISTS ${list})
    if(NOT EXISTS ${test})
      message(FATAL_ERROR "${test}, named in cmake/TarmoUnitTests.cmake, does not exist")
    endif()
  endforeach()
endforeach()
