// ORBAOsWin32.cpp -- threads, binary semaphores, OS identification and the error name tables.
#include "platform/ORBAOsWin32.h"

#include <atomic>
#include <cstddef>
#include <iterator>

#include "platform/ORBALog.h"
#include "platform/comm/ORBAOsCommIpSys.h"
#include "platform/sys/SysSystem.h"
#include "platform/sys/SysThread.h"

namespace {

// Wraps the system layer's semaphore and thread calls, which return error numbers, into functions
// that log a failure and return a StatusCode. Beside these stand two lookups from error number to
// symbolic name and the identification of the operating system. Starting a thread creates its
// start semaphore, and joining it releases that semaphore again. The run-once step at the end
// fills the version records, then starts the socket layer, and keeps the result in process-wide
// state; it belongs in start-up, before other threads exist.
constexpr const char* kLogModule = "ORBAOsWin32";

// ---------------------------------------------------------------------------
// Symbolic error names

struct ErrorName {
  // Wide enough for both kinds of lookup: an unsigned 32-bit Win32 code and a signed errno value
  // convert without changing. An errno of -1 stays -1 and is simply not found, instead of turning
  // into a large positive number.
  int64_t Number;
  // Points to a string literal, so a name handed out by the lookups stays valid for the whole run
  // and is not to be freed.
  const char* Name;
};

// Win32 and socket-layer error codes that have a name, sorted by number.
constexpr ErrorName kWin32ErrorNames[] = {
    {0, "ERROR_SUCCESS"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {4, "ERROR_TOO_MANY_OPEN_FILES"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {7, "ERROR_ARENA_TRASHED"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {9, "ERROR_INVALID_BLOCK"},
    {10, "ERROR_BAD_ENVIRONMENT"},
    {11, "ERROR_BAD_FORMAT"},
    {12, "ERROR_INVALID_ACCESS"},
    {13, "ERROR_INVALID_DATA"},
    {14, "ERROR_OUTOFMEMORY"},
    {15, "ERROR_INVALID_DRIVE"},
    {16, "ERROR_CURRENT_DIRECTORY"},
    {17, "ERROR_NOT_SAME_DEVICE"},
    {18, "ERROR_NO_MORE_FILES"},
    {19, "ERROR_WRITE_PROTECT"},
    {20, "ERROR_BAD_UNIT"},
    {21, "ERROR_NOT_READY"},
    {22, "ERROR_BAD_COMMAND"},
    {23, "ERROR_CRC"},
    {24, "ERROR_BAD_LENGTH"},
    {25, "ERROR_SEEK"},
    {26, "ERROR_NOT_DOS_DISK"},
    {27, "ERROR_SECTOR_NOT_FOUND"},
    {28, "ERROR_OUT_OF_PAPER"},
    {29, "ERROR_WRITE_FAULT"},
    {30, "ERROR_READ_FAULT"},
    {31, "ERROR_GEN_FAILURE"},
    {32, "ERROR_SHARING_VIOLATION"},
    {33, "ERROR_LOCK_VIOLATION"},
    {34, "ERROR_WRONG_DISK"},
    {36, "ERROR_SHARING_BUFFER_EXCEEDED"},
    {38, "ERROR_HANDLE_EOF"},
    {39, "ERROR_HANDLE_DISK_FULL"},
    {50, "ERROR_NOT_SUPPORTED"},
    {51, "ERROR_REM_NOT_LIST"},
    {52, "ERROR_DUP_NAME"},
    {53, "ERROR_BAD_NETPATH"},
    {54, "ERROR_NETWORK_BUSY"},
    {55, "ERROR_DEV_NOT_EXIST"},
    {56, "ERROR_TOO_MANY_CMDS"},
    {57, "ERROR_ADAP_HDW_ERR"},
    {58, "ERROR_BAD_NET_RESP"},
    {59, "ERROR_UNEXP_NET_ERR"},
    {60, "ERROR_BAD_REM_ADAP"},
    {61, "ERROR_PRINTQ_FULL"},
    {62, "ERROR_NO_SPOOL_SPACE"},
    {63, "ERROR_PRINT_CANCELLED"},
    {64, "ERROR_NETNAME_DELETED"},
    {65, "ERROR_NETWORK_ACCESS_DENIED"},
    {66, "ERROR_BAD_DEV_TYPE"},
    {67, "ERROR_BAD_NET_NAME"},
    {68, "ERROR_TOO_MANY_NAMES"},
    {69, "ERROR_TOO_MANY_SESS"},
    {70, "ERROR_SHARING_PAUSED"},
    {71, "ERROR_REQ_NOT_ACCEP"},
    {72, "ERROR_REDIR_PAUSED"},
    {80, "ERROR_FILE_EXISTS"},
    {82, "ERROR_CANNOT_MAKE"},
    {83, "ERROR_FAIL_I24"},
    {84, "ERROR_OUT_OF_STRUCTURES"},
    {85, "ERROR_ALREADY_ASSIGNED"},
    {86, "ERROR_INVALID_PASSWORD"},
    {87, "ERROR_INVALID_PARAMETER"},
    {88, "ERROR_NET_WRITE_FAULT"},
    {89, "ERROR_NO_PROC_SLOTS"},
    {100, "ERROR_TOO_MANY_SEMAPHORES"},
    {101, "ERROR_EXCL_SEM_ALREADY_OWNED"},
    {102, "ERROR_SEM_IS_SET"},
    {103, "ERROR_TOO_MANY_SEM_REQUESTS"},
    {104, "ERROR_INVALID_AT_INTERRUPT_TIME"},
    {105, "ERROR_SEM_OWNER_DIED"},
    {106, "ERROR_SEM_USER_LIMIT"},
    {107, "ERROR_DISK_CHANGE"},
    {108, "ERROR_DRIVE_LOCKED"},
    {109, "ERROR_BROKEN_PIPE"},
    {110, "ERROR_OPEN_FAILED"},
    {111, "ERROR_BUFFER_OVERFLOW"},
    {112, "ERROR_DISK_FULL"},
    {113, "ERROR_NO_MORE_SEARCH_HANDLES"},
    {114, "ERROR_INVALID_TARGET_HANDLE"},
    {117, "ERROR_INVALID_CATEGORY"},
    {118, "ERROR_INVALID_VERIFY_SWITCH"},
    {119, "ERROR_BAD_DRIVER_LEVEL"},
    {120, "ERROR_CALL_NOT_IMPLEMENTED"},
    {121, "ERROR_SEM_TIMEOUT"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {123, "ERROR_INVALID_NAME"},
    {124, "ERROR_INVALID_LEVEL"},
    {125, "ERROR_NO_VOLUME_LABEL"},
    {126, "ERROR_MOD_NOT_FOUND"},
    {127, "ERROR_PROC_NOT_FOUND"},
    {128, "ERROR_WAIT_NO_CHILDREN"},
    {129, "ERROR_CHILD_NOT_COMPLETE"},
    {130, "ERROR_DIRECT_ACCESS_HANDLE"},
    {131, "ERROR_NEGATIVE_SEEK"},
    {132, "ERROR_SEEK_ON_DEVICE"},
    {133, "ERROR_IS_JOIN_TARGET"},
    {134, "ERROR_IS_JOINED"},
    {135, "ERROR_IS_SUBSTED"},
    {136, "ERROR_NOT_JOINED"},
    {137, "ERROR_NOT_SUBSTED"},
    {138, "ERROR_JOIN_TO_JOIN"},
    {139, "ERROR_SUBST_TO_SUBST"},
    {140, "ERROR_JOIN_TO_SUBST"},
    {141, "ERROR_SUBST_TO_JOIN"},
    {142, "ERROR_BUSY_DRIVE"},
    {143, "ERROR_SAME_DRIVE"},
    {144, "ERROR_DIR_NOT_ROOT"},
    {145, "ERROR_DIR_NOT_EMPTY"},
    {146, "ERROR_IS_SUBST_PATH"},
    {147, "ERROR_IS_JOIN_PATH"},
    {148, "ERROR_PATH_BUSY"},
    {149, "ERROR_IS_SUBST_TARGET"},
    {150, "ERROR_SYSTEM_TRACE"},
    {151, "ERROR_INVALID_EVENT_COUNT"},
    {152, "ERROR_TOO_MANY_MUXWAITERS"},
    {153, "ERROR_INVALID_LIST_FORMAT"},
    {154, "ERROR_LABEL_TOO_LONG"},
    {155, "ERROR_TOO_MANY_TCBS"},
    {156, "ERROR_SIGNAL_REFUSED"},
    {157, "ERROR_DISCARDED"},
    {158, "ERROR_NOT_LOCKED"},
    {159, "ERROR_BAD_THREADID_ADDR"},
    {160, "ERROR_BAD_ARGUMENTS"},
    {161, "ERROR_BAD_PATHNAME"},
    {162, "ERROR_SIGNAL_PENDING"},
    {164, "ERROR_MAX_THRDS_REACHED"},
    {167, "ERROR_LOCK_FAILED"},
    {173, "ERROR_CANCEL_VIOLATION"},
    {174, "ERROR_ATOMIC_LOCKS_NOT_SUPPORTED"},
    {180, "ERROR_INVALID_SEGMENT_NUMBER"},
    {182, "ERROR_INVALID_ORDINAL"},
    {183, "ERROR_ALREADY_EXISTS"},
    {186, "ERROR_INVALID_FLAG_NUMBER"},
    {187, "ERROR_SEM_NOT_FOUND"},
    {188, "ERROR_INVALID_STARTING_CODESEG"},
    {189, "ERROR_INVALID_STACKSEG"},
    {190, "ERROR_INVALID_MODULETYPE"},
    {191, "ERROR_INVALID_EXE_SIGNATURE"},
    {192, "ERROR_EXE_MARKED_INVALID"},
    {193, "ERROR_BAD_EXE_FORMAT"},
    {194, "ERROR_ITERATED_DATA_EXCEEDS_64k"},
    {195, "ERROR_INVALID_MINALLOCSIZE"},
    {196, "ERROR_DYNLINK_FROM_INVALID_RING"},
    {197, "ERROR_IOPL_NOT_ENABLED"},
    {198, "ERROR_INVALID_SEGDPL"},
    {199, "ERROR_AUTODATASEG_EXCEEDS_64k"},
    {200, "ERROR_RING2SEG_MUST_BE_MOVABLE"},
    {201, "ERROR_RELOC_CHAIN_XEEDS_SEGLIM"},
    {202, "ERROR_INFLOOP_IN_RELOC_CHAIN"},
    {203, "ERROR_ENVVAR_NOT_FOUND"},
    {205, "ERROR_NO_SIGNAL_SENT"},
    {206, "ERROR_FILENAME_EXCED_RANGE"},
    {207, "ERROR_RING2_STACK_IN_USE"},
    {208, "ERROR_META_EXPANSION_TOO_LONG"},
    {209, "ERROR_INVALID_SIGNAL_NUMBER"},
    {210, "ERROR_THREAD_1_INACTIVE"},
    {212, "ERROR_LOCKED"},
    {214, "ERROR_TOO_MANY_MODULES"},
    {215, "ERROR_NESTING_NOT_ALLOWED"},
    {216, "ERROR_EXE_MACHINE_TYPE_MISMATCH"},
    {217, "ERROR_EXE_CANNOT_MODIFY_SIGNED_BINARY"},
    {218, "ERROR_EXE_CANNOT_MODIFY_STRONG_SIGNED_BINARY"},
    {220, "ERROR_FILE_CHECKED_OUT"},
    {221, "ERROR_CHECKOUT_REQUIRED"},
    {222, "ERROR_BAD_FILE_TYPE"},
    {223, "ERROR_FILE_TOO_LARGE"},
    {224, "ERROR_FORMS_AUTH_REQUIRED"},
    {225, "ERROR_VIRUS_INFECTED"},
    {226, "ERROR_VIRUS_DELETED"},
    {229, "ERROR_PIPE_LOCAL"},
    {230, "ERROR_BAD_PIPE"},
    {231, "ERROR_PIPE_BUSY"},
    {232, "ERROR_NO_DATA"},
    {233, "ERROR_PIPE_NOT_CONNECTED"},
    {234, "ERROR_MORE_DATA"},
    {240, "ERROR_VC_DISCONNECTED"},
    {254, "ERROR_INVALID_EA_NAME"},
    {255, "ERROR_EA_LIST_INCONSISTENT"},
    {258, "WAIT_TIMEOUT"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {266, "ERROR_CANNOT_COPY"},
    {267, "ERROR_DIRECTORY"},
    {275, "ERROR_EAS_DIDNT_FIT"},
    {276, "ERROR_EA_FILE_CORRUPT"},
    {277, "ERROR_EA_TABLE_FULL"},
    {278, "ERROR_INVALID_EA_HANDLE"},
    {282, "ERROR_EAS_NOT_SUPPORTED"},
    {288, "ERROR_NOT_OWNER"},
    {298, "ERROR_TOO_MANY_POSTS"},
    {299, "ERROR_PARTIAL_COPY"},
    {300, "ERROR_OPLOCK_NOT_GRANTED"},
    {301, "ERROR_INVALID_OPLOCK_PROTOCOL"},
    {302, "ERROR_DISK_TOO_FRAGMENTED"},
    {303, "ERROR_DELETE_PENDING"},
    {304, "ERROR_INCOMPATIBLE_WITH_GLOBAL_SHORT_NAME_REGISTRY_SETTING"},
    {305, "ERROR_SHORT_NAMES_NOT_ENABLED_ON_VOLUME"},
    {306, "ERROR_SECURITY_STREAM_IS_INCONSISTENT"},
    {307, "ERROR_INVALID_LOCK_RANGE"},
    {308, "ERROR_IMAGE_SUBSYSTEM_NOT_PRESENT"},
    {309, "ERROR_NOTIFICATION_GUID_ALREADY_DEFINED"},
    {317, "ERROR_MR_MID_NOT_FOUND"},
    {318, "ERROR_SCOPE_NOT_FOUND"},
    {350, "ERROR_FAIL_NOACTION_REBOOT"},
    {351, "ERROR_FAIL_SHUTDOWN"},
    {352, "ERROR_FAIL_RESTART"},
    {353, "ERROR_MAX_SESSIONS_REACHED"},
    {400, "ERROR_THREAD_MODE_ALREADY_BACKGROUND"},
    {401, "ERROR_THREAD_MODE_NOT_BACKGROUND"},
    {402, "ERROR_PROCESS_MODE_ALREADY_BACKGROUND"},
    {403, "ERROR_PROCESS_MODE_NOT_BACKGROUND"},
    {487, "ERROR_INVALID_ADDRESS"},
    {995, "WSA_OPERATION_ABORTED"},
    {996, "WSA_IO_INCOMPLETE"},
    {997, "WSA_IO_PENDING"},
    {10004, "WSAEINTR"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {10102, "WSAENOMORE"},
    {10103, "WSAECANCELLED"},
    {10104, "WSAEINVALIDPROCTABLE"},
    {10105, "WSAEINVALIDPROVIDER"},
    {10106, "WSAEPROVIDERFAILEDINIT"},
    {10107, "WSASYSCALLFAILURE"},
    {10108, "WSASERVICE_NOT_FOUND"},
    {10109, "WSATYPE_NOT_FOUND"},
    {10110, "WSA_E_NO_MORE"},
    {10111, "WSA_E_CANCELLED"},
    {10112, "WSAEREFUSED"},
    {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},
    {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA/WSANO_ADDRESS"},
};

// Runtime-library errno values in the Windows runtime library's numbering.
constexpr ErrorName kUnixlikeErrorNames[] = {
    {1, "EPERM"},
    {2, "ENOENT"},
    {3, "ESRCH"},
    {4, "EINTR"},
    {5, "EIO"},
    {6, "ENXIO"},
    {7, "E2BIG"},
    {8, "ENOEXEC"},
    {9, "EBADF"},
    {10, "ECHILD"},
    {11, "EAGAIN"},
    {12, "ENOMEM"},
    {13, "EACCES"},
    {14, "EFAULT"},
    {16, "EBUSY"},
    {17, "EEXIST"},
    {18, "EXDEV"},
    {19, "ENODEV"},
    {20, "ENOTDIR"},
    {21, "EISDIR"},
    {22, "EINVAL"},
    {23, "ENFILE"},
    {24, "EMFILE"},
    {25, "ENOTTY"},
    {27, "EFBIG"},
    {28, "ENOSPC"},
    {29, "ESPIPE"},
    {30, "EROFS"},
    {31, "EMLINK"},
    {32, "EPIPE"},
    {33, "EDOM"},
    {34, "ERANGE"},
    {36, "EDEADLK"},
    {38, "ENAMETOOLONG"},
    {39, "ENOLCK"},
    {40, "ENOSYS"},
    {41, "ENOTEMPTY"},
    {42, "EILSEQ"},
    {80, "STRUNCATE"},
    {100, "EADDRINUSE"},
    {101, "EADDRNOTAVAIL"},
    {102, "EAFNOSUPPORT"},
    {103, "EALREADY"},
    {104, "EBADMSG"},
    {105, "ECANCELED"},
    {106, "ECONNABORTED"},
    {107, "ECONNREFUSED"},
    {108, "ECONNRESET"},
    {109, "EDESTADDRREQ"},
    {110, "EHOSTUNREACH"},
    {111, "EIDRM"},
    {112, "EINPROGRESS"},
    {113, "EISCONN"},
    {114, "ELOOP"},
    {115, "EMSGSIZE"},
    {116, "ENETDOWN"},
    {117, "ENETRESET"},
    {118, "ENETUNREACH"},
    {119, "ENOBUFS"},
    {120, "ENODATA"},
    {121, "ENOLINK"},
    {122, "ENOMSG"},
    {123, "ENOPROTOOPT"},
    {124, "ENOSR"},
    {125, "ENOSTR"},
    {126, "ENOTCONN"},
    {127, "ENOTRECOVERABLE"},
    {128, "ENOTSOCK"},
    {129, "ENOTSUP"},
    {132, "EOVERFLOW"},
    {133, "EOWNERDEAD"},
    {134, "EPROTO"},
    {135, "EPROTONOSUPPORT"},
    {136, "EPROTOTYPE"},
    {137, "ETIME"},
    {138, "ETIMEDOUT"},
    {139, "ETXTBSY"},
};

// Runs at compile time and compares each entry with the one before it. Equal neighbours fail as
// well as falling ones, because with a number listed twice the search would find the first entry
// and the second name could not be reached.
template <size_t N>
constexpr bool SortedStrictly(const ErrorName (&table)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (table[i - 1].Number >= table[i].Number) {
      return false;
    }
  }
  return true;
}

// The counts are a guard against rows lost or added by accident: whoever changes a table has to
// change its count here too, or the build stops.
static_assert(std::size(kWin32ErrorNames) == 282, "Win32 name table");
static_assert(std::size(kUnixlikeErrorNames) == 77, "runtime-library name table");
static_assert(SortedStrictly(kWin32ErrorNames), "binary search needs a sorted table");
static_assert(SortedStrictly(kUnixlikeErrorNames), "binary search needs a sorted table");

// Binary search for the first entry whose number is not below the wanted one, over the half-open
// range [lo, hi). Looking up 15 in the 77 runtime-library entries probes indexes 38, 19, 9, 14, 12
// and 13, ends at index 14, which holds 16, and so returns nullptr.
template <size_t N>
const char* ErrorNameFind(const ErrorName (&table)[N], int64_t number) {
  size_t lo = 0;
  size_t hi = N;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (table[mid].Number < number) {
      lo = mid + 1;
    } else {
      // The probed entry stays a candidate, since it may be the one sought; lo, by contrast, steps
      // past its probe. As mid is below hi, the range shrinks in both cases and the loop ends.
      hi = mid;
    }
  }
  // A number above the last entry leaves lo at N, so the bound must be tested before the table is
  // read. The equality test then rejects the gaps between entries.
  return (lo < N && table[lo].Number == number) ? table[lo].Name : nullptr;
}

}  // namespace

// Returns nullptr for a code without an entry, such as 35, which callers must be ready for. Socket
// codes share this table, so 10060 gives "WSAETIMEDOUT".
const char* ORBAOsWin32SymbolicErrorNameGet(uint32_t errorNumber) {
  return ErrorNameFind(kWin32ErrorNames, errorNumber);
}

// The number must be in the Windows runtime library's numbering. A Linux errno does not fit
// without translation: 110 is EHOSTUNREACH here but ETIMEDOUT on Linux. The Win32 table is no
// substitute either, as 5 is EIO here and ERROR_ACCESS_DENIED there.
const char* ORBAOsUnixlikeSymbolicErrorNameGet(int32_t errorNumber) {
  return ErrorNameFind(kUnixlikeErrorNames, errorNumber);
}

// ---------------------------------------------------------------------------
// Binary semaphores

StatusCode ORBAOsWin32SemBinCreate(ORBAOsSem* sem, uint32_t initialState) {
  // With 0 the first take has to wait for a give; with 1 the first take passes at once. Any other
  // value is refused before *sem is touched.
  if (initialState != 0 && initialState != 1) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Bad initialstate", "ORBAOsWin32SemBinCreate()");
    return ORBA_ST_INVALID;
  }
  // The new handle is held in a local and stored only after success, so a failed create leaves the
  // caller's Handle as it was. The call named in the log line is the Windows one, although the
  // work is done by the system layer.
  void* handle = nullptr;
  int err = SysSemCreate(&handle, initialState == 1);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32SemBinCreate()", err, "CreateSemaphore()");
    return ORBA_ST_OS_ERROR;
  }
  sem->Handle = handle;
  return ORBA_ST_OK;
}

StatusCode ORBAOsWin32SemGive(ORBAOsSem* sem) {
  // A null sem is passed on as a null handle instead of being dereferenced; the system layer
  // decides the result, and an error number from it is logged below.
  int err = SysSemGive(sem != nullptr ? sem->Handle : nullptr);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32SemGive()", err, "ReleaseSemaphore()");
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

// The time-out counts tenths of a second: 25 becomes 2500 ms and 0 stays 0. The value is widened
// before the multiplication because INT32_MAX tenths are 214748364700 ms, which does not fit 32
// bits.
StatusCode ORBAOsWin32SemTake(ORBAOsSem* sem, int32_t timeoutTenths) {
  // Any negative time-out waits for ever.
  int64_t timeoutMs = timeoutTenths < 0 ? -1 : static_cast<int64_t>(timeoutTenths) * 100;
  int err = SysSemTake(sem != nullptr ? sem->Handle : nullptr, timeoutMs);
  if (err == 0) {
    return ORBA_ST_OK;
  }
  // Running out of time is an expected outcome with a status of its own, so it is returned without
  // a log line. Other error numbers are logged as failures.
  if (err == kSysTimedOut) {
    return ORBA_ST_TIMEOUT;
  }
  ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32SemTake()", err, "WaitForSingleObject()");
  return ORBA_ST_OS_ERROR;
}

// Accepts null, and clears Handle after the release so that a later give, take or delete on the
// same object passes a null handle and not a stale one.
void ORBAOsWin32SemDelete(ORBAOsSem* sem) {
  if (sem == nullptr) {
    return;
  }
  SysSemDestroy(sem->Handle);
  sem->Handle = nullptr;
}

// ---------------------------------------------------------------------------
// Threads

namespace {
// Shared by all thread starts in the process. It turns true with the first refused priority and
// from then on silences further refusals, but no other priority errors.
std::atomic<bool> gPriorityRefusalReported{false};
}  // namespace

// Makes the next refused priority appear in the log once more; it changes nothing about the
// threads already running.
void ORBAOsWin32PriorityRefusalReportRearm() { gPriorityRefusalReported.store(false); }

// Prepares the start semaphore, creates the thread, records it in *thread, sets its priority and
// gives the semaphore, in that order. An entry function that first takes StartSem therefore goes
// on only when the handle, id and state are in place. A priority that cannot be set does not fail
// the start, while a failed semaphore or thread creation does.
StatusCode ORBAOsWin32ThreadStart(ORBAOsThread* thread, const char* name, int32_t priority,
                                  ORBAOsThreadEntry entry, void* arg) {
  constexpr const char* kFn = "ORBAOsWin32ThreadStart()";
  // Created in the taken state and before the thread, because the new thread may run before
  // SysThreadCreate() has returned here.
  StatusCode st = ORBAOsWin32SemBinCreate(&thread->StartSem, 0);
  if (st != ORBA_ST_OK) {
    ORBALogCallFailedStatus(ORBA_LOG_ERROR, -1, nullptr, kLogModule, __LINE__, kFn,
                            "ORBAOS_SEMBINCREATE()", st);
    return st;
  }
  uintptr_t handle = 0;
  uint32_t threadId = 0;
  int err = SysThreadCreate(&handle, &threadId, name, entry, arg);
  // The reporting name carries the thread's: "ORBAOsWin32ThreadStart(),"tTrmClnt1234"".
  StrBufN<96> who;
  // Put together before the result is examined, since both the failed creation and the failed
  // priority call report under this name.
  ORBAStrBufCStrCpy(&who.Buf, kFn);
  ORBAStrBufCStrCat(&who.Buf, ",\"");
  ORBAStrBufCStrCat(&who.Buf, name);
  ORBAStrBufCharCat(&who.Buf, '"');
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, who.c_str(), err, "CreateThread()");
    // No join will follow a failed start, so nothing else would release it.
    ORBAOsWin32SemDelete(&thread->StartSem);
    return ORBA_ST_THREAD_FAILED;
  }
  // Filled only for a thread that exists, and before the semaphore is given. After a failed
  // creation these fields keep their previous values, and ThreadState does not claim a start.
  thread->ThreadHandle = handle;
  thread->ThreadId = threadId;
  thread->ThreadState = kORBAThreadStarted;

  err = SysThreadPrioritySet(threadId, priority);
  // A process without the right to raise priorities would report the same
  // refusal at every connection: once is enough, the threads run on anyway.
  if (err != 0 && (!SysThreadPriorityErrorIsRefusal(err) || !gPriorityRefusalReported.exchange(true))) {
    // Reached for every error that is not a refusal, and for the first refusal since start-up or a
    // rearm. The exchange is evaluated for refusals alone, so another error does not use up the
    // one report: refusal, refusal, other error gives a line, silence, a line. If several threads
    // are refused at once, the exchange lets a single one of them log.
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, who.c_str(), err, "SetThreadPriority()");
  }

  // Must stay the last step: a thread waiting on StartSem may run on from here and read what was
  // set above.
  st = ORBAOsWin32SemGive(&thread->StartSem);
  if (st != ORBA_ST_OK) {
    ORBALogCallFailedStatus(ORBA_LOG_ERROR, -1, nullptr, kLogModule, __LINE__, kFn,
                            "ORBAOS_SEMGIVE()", st);
    return st;
  }
  return ORBA_ST_OK;
}

// To be called by the very thread that *thread describes, since SysThreadExit() is given no thread
// and can only act on its caller. The state is written first because nothing after that call can
// be counted on to run.
void ORBAOsWin32ThreadExit(ORBAOsThread* thread, uint32_t exitCode) {
  thread->ThreadState = kORBAThreadExited;
  SysThreadExit(exitCode);
}

// Waits until the thread has ended, in slices of one second and without an overall limit. After
// success the slot holds the exit code and no system objects.
StatusCode ORBAOsWin32ThreadJoin(ORBAOsThread* thread) {
  constexpr const char* kFn = "ORBAOsWin32ThreadJoin()";
  constexpr uint32_t kWaitMs = 1000;
  uint32_t exitCode = 0;
  for (uint32_t waits = 1;; ++waits) {
    int err = SysThreadJoinWait(thread->ThreadHandle, kWaitMs, &exitCode);
    if (err == 0) {
      break;
    }
    if (err != kSysTimedOut) {
      // A wait that cannot succeed (no thread, the caller's own thread) ends
      // the join instead of holding the listener for ever.
      ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "WaitForSingleObject()");
      // The handle, the start semaphore and ThreadState are left as they were, so after this error
      // the slot does not pass for a joined one.
      return ORBA_ST_OS_ERROR;
    }
    // The first time-out is silent, giving a thread up to two seconds to finish without a warning.
    // One that ends after 3.5 seconds causes two warnings, at about 2 and 3 seconds.
    if (waits > 1) {
      ORBA_LOG(ORBA_LOG_WARNING, "%s: WaitForSingleObject() timed out", kFn);
    }
  }
  // The thread is gone: its handle and its start semaphore are of no more use,
  // and a slot reused for months must not leave one of each behind per client.
  thread->ThreadHandle = 0;
  // Not possible any earlier: until the thread has ended it might still be using the semaphore.
  ORBAOsWin32SemDelete(&thread->StartSem);
  thread->ExitCode = exitCode;
  // ORBAOsWin32ThreadStart() creates a new semaphore and overwrites the handle without looking at
  // the old ones, so a slot should have come this far before it is used again.
  thread->ThreadState = kORBAThreadJoined;
  return ORBA_ST_OK;
}

void ORBAOsWin32Sleep(uint32_t milliseconds) { SysSleepMs(milliseconds); }

// ---------------------------------------------------------------------------
// OS identification

namespace {

// The product kinds a recognised version can ask for. The table of unrecognised versions has its
// own enumeration, which adds Other for types that are neither workstation nor server.
enum class Product : uint8_t { Workstation, Server, Any };
// Selects which one of IsNt4, IsNt5, IsNt6 and IsNt10 is set; IsNt is set along with each of them.
enum class Generation : uint8_t { Nt4, Nt5, Nt6, Nt10 };

// Stands for "no restriction" in the tables. Minor and ServicePackMax are tested for it
// explicitly, whereas BuildHigh needs no such test, as no 32-bit build number is greater than this
// value.
constexpr uint32_t kAny = UINT32_MAX;
// Negative so that it cannot be mistaken for an index into VersionFlags; it must be tested for
// before Flag is used as one.
constexpr int kNoFlag = -1;

// One recognised Windows version. Minor kAny matches every minor version.
struct OsVersionRow {
  uint32_t Major;
  uint32_t Minor;
  Product ProductType;
  // Highest service pack the row accepts, inclusive. Windows 7 has 1 here, so a 6.1 workstation
  // claiming service pack 2 is not recognised.
  uint32_t ServicePackMax;
  // Both build limits are inclusive; equal limits, as in 10240 to 10240, admit exactly one build.
  uint32_t BuildLow;
  uint32_t BuildHigh;
  const char* Name;
  Generation Gen;
  // An index into VersionFlags, not a bit mask. Rows may share one: Windows 10 version 1607 and
  // Windows Server 2016 set the same flag, so the flag alone does not tell workstation from
  // server.
  int Flag;
  // Permits " SP<n>" after the name. Even then it is left out when the service pack is 0.
  bool ServicePackSuffix;
};

// No two rows accept the same version, so their order does not affect the result; a new row that
// overlaps an earlier one would lose to it. Windows 10 builds between the listed ones, such as
// 17000, and those above 20000 match nothing here and are treated as unrecognised.
constexpr OsVersionRow kOsVersionRows[] = {
    {10, 0, Product::Workstation, 0, 10240, 10240, "Windows 10 version 1507", Generation::Nt10, kORBAOsWin10v1507, false},
    {10, 0, Product::Workstation, 0, 10586, 10586, "Windows 10 version 1511", Generation::Nt10, kORBAOsWin10v1511, false},
    {10, 0, Product::Workstation, 0, 14393, 14393, "Windows 10 version 1607", Generation::Nt10, kORBAOsWin10v1607, false},
    {10, 0, Product::Workstation, 0, 15063, 15063, "Windows 10 version 1703", Generation::Nt10, kORBAOsWin10v1703, false},
    {10, 0, Product::Workstation, 0, 16299, 16299, "Windows 10 version 1709", Generation::Nt10, kORBAOsWin10v1709, false},
    {10, 0, Product::Workstation, 0, 17134, 17134, "Windows 10 version 1803", Generation::Nt10, kORBAOsWin10v1803, false},
    {10, 0, Product::Workstation, 0, 17763, 17763, "Windows 10 version 1809", Generation::Nt10, kORBAOsWin10v1809, false},
    {10, 0, Product::Workstation, 0, 18362, 18362, "Windows 10 version 1903", Generation::Nt10, kORBAOsWin10v1903, false},
    {10, 0, Product::Workstation, 0, 18363, 18363, "Windows 10 version 1909", Generation::Nt10, kORBAOsWin10v1909, false},
    {10, 0, Product::Workstation, 0, 19041, 19041, "Windows 10 version 2004", Generation::Nt10, kORBAOsWin10v2004, false},
    {10, 0, Product::Workstation, 0, 19042, 20000, "Windows 10 Insider", Generation::Nt10, kNoFlag, false},
    {10, 0, Product::Server, 0, 14393, 14393, "Windows Server 2016 version 1607", Generation::Nt10, kORBAOsWin10v1607, false},
    {6, 0, Product::Workstation, 2, 0, kAny, "Windows Vista", Generation::Nt6, kORBAOsWinVista, true},
    {6, 0, Product::Server, 2, 0, kAny, "Windows Server 2008", Generation::Nt6, kORBAOsWinServer2008, true},
    {6, 1, Product::Workstation, 1, 0, kAny, "Windows 7", Generation::Nt6, kORBAOsWin7, true},
    {6, 1, Product::Server, 1, 0, kAny, "Windows Server 2008 R2", Generation::Nt6, kORBAOsWinServer2008R2, true},
    {6, 2, Product::Workstation, 0, 0, kAny, "Windows 8", Generation::Nt6, kORBAOsWin8, false},
    {6, 2, Product::Server, 0, 0, kAny, "Windows Server 2012", Generation::Nt6, kORBAOsWinServer2012, false},
    {6, 3, Product::Workstation, 0, 0, kAny, "Windows 8.1", Generation::Nt6, kORBAOsWin81, false},
    {6, 3, Product::Server, 0, 0, kAny, "Windows Server 2012 R2", Generation::Nt6, kORBAOsWinServer2012R2, false},
    {5, 0, Product::Any, 6, 0, kAny, "Windows 2000", Generation::Nt5, kORBAOsWin2000, true},
    {5, 1, Product::Any, 3, 0, kAny, "Windows XP", Generation::Nt5, kORBAOsWinXP, true},
    {5, 2, Product::Any, kAny, 0, kAny,
     "Windows XP x64/Windows Server 2003/Windows Server 2003 R2/Windows Home Server", Generation::Nt5,
     kORBAOsWinXP64Server2003, false},
    {4, kAny, Product::Any, kAny, 0, kAny, "Windows NT4", Generation::Nt4, kNoFlag, false},
};

// What an unrecognised version reports. Rows are tried in order; Minor kAny
// and ProductType Other match what the rows before left over.
enum class ProductMatch : uint8_t { Workstation, Server, Other, Any };
// Says which version number goes into a placeholder of the log format. None must remain the first
// enumerator: rows name fewer than four fields, and the remaining array elements are
// zero-initialised.
enum class OsField : uint8_t { None, Major, Minor, Type, ServicePack, Build };

struct OsUnknownRow {
  uint32_t Major;  // kAny: every other major version
  uint32_t Minor;
  ProductMatch ProductType;
  // Starts with %s for the reporting function, followed by one %u for each field named in Args, in
  // the same order. The compiler does not check this pairing, so both must be changed together.
  const char* Format;
  OsField Args[4];
};

// Exact minor versions have to stand before the kAny row of the same major version, and the
// catch-all row has to be last. Version 6.4 passes the rows for 6.0 to 6.3 and is taken by the
// general one for 6; version 7.0 falls through to the end.
constexpr OsUnknownRow kOsUnknownRows[] = {
    {10, 0, ProductMatch::Workstation, "%s: Unknown NT10.0, WORKSTATION ServicePackMajor %u, BuildNumber %u",
     {OsField::ServicePack, OsField::Build}},
    {10, 0, ProductMatch::Server, "%s: Unknown NT10.0, SERVER ServicePackMajor %u, BuildNumber %u",
     {OsField::ServicePack, OsField::Build}},
    {10, 0, ProductMatch::Other, "%s: Unknown NT10.0 ProductType %u, BuildNumber %u",
     {OsField::Type, OsField::Build}},
    {10, kAny, ProductMatch::Any, "%s: Unknown NT10, MinorVersion %u, ProductType %u,BuildNumber %u",
     {OsField::Minor, OsField::Type, OsField::Build}},
    {6, 0, ProductMatch::Any, "%s: Unknown NT6.0 ProductType %u", {OsField::Type}},
    {6, 1, ProductMatch::Any, "%s: Unknown NT6.1 ProductType %u", {OsField::Type}},
    {6, 2, ProductMatch::Any, "%s: Unknown NT6.2 ProductType %u", {OsField::Type}},
    {6, 3, ProductMatch::Any, "%s: Unknown NT6.3 ProductType %u", {OsField::Type}},
    {6, kAny, ProductMatch::Any, "%s: Unknown NT6, MinorVersion %u, ProductType %u, BuildNumber %u",
     {OsField::Minor, OsField::Type, OsField::Build}},
    {5, 0, ProductMatch::Any, "%s: Unknown NT5.0 ServicePackMajor %u", {OsField::ServicePack}},
    {5, 1, ProductMatch::Any, "%s: Unknown NT5.1 ServicePackMajor %u", {OsField::ServicePack}},
    {5, kAny, ProductMatch::Any, "%s: Unknown NT5, MinorVersion %u, ProductType %u, BuildNumber %u",
     {OsField::Minor, OsField::Type, OsField::Build}},
    {kAny, kAny, ProductMatch::Any, "%s: Unknown MajorVersion %u, MinorVersion %u,ProductType %u, BuildNumber %u",
     {OsField::Major, OsField::Minor, OsField::Type, OsField::Build}},
};

constexpr uint32_t kProductWorkstation = 1;

// Types 2 and 3 both count as a server. A type such as 0 or 4 is neither server nor workstation
// and matches just the Any and Other kinds.
bool ProductIsServer(uint32_t productType) { return productType == 2 || productType == 3; }

bool ProductMatches(Product p, uint32_t productType) {
  switch (p) {
    case Product::Workstation:
      return productType == kProductWorkstation;
    case Product::Server:
      return ProductIsServer(productType);
    case Product::Any:
      return true;
  }
  // Reached only with a value that is none of the enumerators, which then matches nothing.
  return false;
}

bool ProductMatches(ProductMatch p, uint32_t productType) {
  switch (p) {
    case ProductMatch::Workstation:
      return productType == kProductWorkstation;
    case ProductMatch::Server:
      return ProductIsServer(productType);
    case ProductMatch::Other:
      // Defined as the remainder of the two kinds above, so a type 7 under version 10.0 gets the
      // message that prints the product type.
      return productType != kProductWorkstation && !ProductIsServer(productType);
    case ProductMatch::Any:
      return true;
  }
  return false;
}

// Needed before each fill, because filling only sets flags and an earlier result would otherwise
// remain beside the new one. VersionName is left alone: it is an attached buffer, not a result.
void OsInfoFlagsClear(ORBAOsWin32OsInfo* info) {
  info->IsNt = 0;
  info->IsNt4 = 0;
  info->IsNt5 = 0;
  info->IsNt6 = 0;
  info->IsNt10 = 0;
  for (uint8_t& f : info->VersionFlags) {
    f = 0;
  }
}

// Static storage of the two version names, attached before any identification.
constexpr uint32_t kVersionNameSize = 200;
char gTrueNameStorage[kVersionNameSize + 1];
char gReportedNameStorage[kVersionNameSize + 1];
StrBuf gTrueName{kVersionNameSize, 0, gTrueNameStorage};
StrBuf gReportedName{kVersionNameSize, 0, gReportedNameStorage};

}  // namespace

// Each record points to its static name buffer from the start, so the name can be read before the
// fill step has run; until then no flag is set.
ORBAOsWin32OsInfo ORBAOsWin32OsInfoTrue{0, 0, 0, 0, 0, {}, &gTrueName};
ORBAOsWin32OsInfo ORBAOsWin32OsInfoReported{0, 0, 0, 0, 0, {}, &gReportedName};
bool ORBAOsWin32IsWow64 = false;

// Translates version numbers into flags and a display name, trying the recognised versions first.
// Product type 1, service pack 1, version 6.1, build 7601 sets IsNt, IsNt6 and the Windows 7 flag
// and gives "Windows 7 SP1". A record without a name buffer is allowed and receives the flags
// alone.
void ORBAOsWin32OsviFill(ORBAOsWin32OsInfo* info, uint32_t productType, uint32_t servicePackMajor,
                         uint32_t major, uint32_t minor, uint32_t build) {
  OsInfoFlagsClear(info);
  StrBuf* name = info->VersionName;
  if (name != nullptr) {
    ORBAStrBufReset(name);
  }
  for (const OsVersionRow& row : kOsVersionRows) {
    if (row.Major != major || (row.Minor != kAny && row.Minor != minor) ||
        !ProductMatches(row.ProductType, productType) ||
        (row.ServicePackMax != kAny && servicePackMajor > row.ServicePackMax) || build < row.BuildLow ||
        build > row.BuildHigh) {
      continue;
    }
    info->IsNt = 1;
    info->IsNt4 = row.Gen == Generation::Nt4 ? 1 : 0;
    info->IsNt5 = row.Gen == Generation::Nt5 ? 1 : 0;
    info->IsNt6 = row.Gen == Generation::Nt6 ? 1 : 0;
    info->IsNt10 = row.Gen == Generation::Nt10 ? 1 : 0;
    // Windows NT4 and the Windows 10 Insider range have no flag of their own; without this test
    // they would write before the start of the array.
    if (row.Flag != kNoFlag) {
      info->VersionFlags[row.Flag] = 1;
    }
    if (name != nullptr) {
      ORBAStrBufCStrCat(name, row.Name);
      // Windows XP with service pack 3 becomes "Windows XP SP3", and without a service pack it
      // remains "Windows XP".
      if (row.ServicePackSuffix && servicePackMajor > 0) {
        ORBAStrBufCStrCat(name, " SP");
        ORBAStrBufUDecCat(name, servicePackMajor);
      }
    }
    return;
  }

  // Chooses just the wording of the log line. The flags stay cleared, so an unrecognised version
  // has even IsNt at 0, whatever its major number.
  for (const OsUnknownRow& row : kOsUnknownRows) {
    if ((row.Major != kAny && row.Major != major) || (row.Minor != kAny && row.Minor != minor) ||
        !ProductMatches(row.ProductType, productType)) {
      continue;
    }
    // All four arguments are passed on every time; fields that a row does not name arrive as 0 and
    // are not printed.
    uint32_t args[4] = {};
    for (int i = 0; i < 4; ++i) {
      switch (row.Args[i]) {
        case OsField::None: args[i] = 0; break;
        case OsField::Major: args[i] = major; break;
        case OsField::Minor: args[i] = minor; break;
        case OsField::Type: args[i] = productType; break;
        case OsField::ServicePack: args[i] = servicePackMajor; break;
        case OsField::Build: args[i] = build; break;
      }
    }
    // The format takes as many of the four as it names; printf ignores the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    ORBA_LOG(ORBA_LOG_ERROR, row.Format, "ORBAOsWin32OsviFill()", args[0], args[1], args[2], args[3]);
#pragma GCC diagnostic pop
    // The first matching row ends the search. Without this the more general rows further down
    // would report the same version again.
    break;
  }
  // The name carries all the numbers even where the log line leaves some out. Version 10.0, type
  // 1, service pack 0 and build 22631 give "<Unexpected NT10.0, type 1, SP 0, build 22631>".
  if (name != nullptr) {
    ORBAStrBufCStrCat(name, "<Unexpected NT");
    ORBAStrBufUDecCat(name, major);
    ORBAStrBufCharCat(name, '.');
    ORBAStrBufUDecCat(name, minor);
    ORBAStrBufCStrCat(name, ", type ");
    ORBAStrBufUDecCat(name, productType);
    ORBAStrBufCStrCat(name, ", SP ");
    ORBAStrBufUDecCat(name, servicePackMajor);
    ORBAStrBufCStrCat(name, ", build ");
    ORBAStrBufUDecCat(name, build);
    ORBAStrBufCharCat(name, '>');
  }
}

// On Linux the true record names the running system ("Linux 6.1.0 x86_64")
// and sets no Windows flag; the reported record stays empty, since nothing
// reports another version than the true one.
void ORBAOsWin32OsVersionInfoFill() {
  // Both arrays are walked with one index, so the order of records and names must agree. The
  // buffers are attached again and emptied, which lets the function be repeated without one name
  // being appended to the last.
  ORBAOsWin32OsInfo* records[] = {&ORBAOsWin32OsInfoTrue, &ORBAOsWin32OsInfoReported};
  StrBuf* names[] = {&gTrueName, &gReportedName};
  for (int i = 0; i < 2; ++i) {
    OsInfoFlagsClear(records[i]);
    records[i]->VersionName = names[i];
    ORBAStrBufReset(names[i]);
  }
  SysSystemName system;
  int err = SysSystemNameGet(&system);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, "ORBAOsWin32OsVersionInfoFill()", err, "uname()");
    // The function returns nothing, so this placeholder and the log line are the signs of a failed
    // query; the flags were already cleared above.
    ORBAStrBufCStrCpy(&gTrueName, "<Unexpected>");
    return;
  }
  ORBAStrBufCStrCat(&gTrueName, system.SysName);
  ORBAStrBufCharCat(&gTrueName, ' ');
  ORBAStrBufCStrCat(&gTrueName, system.Release);
  ORBAStrBufCharCat(&gTrueName, ' ');
  ORBAStrBufCStrCat(&gTrueName, system.Machine);
}

// A Linux process runs natively; there is no 32-bit emulation to detect.
void ORBAOsWin32IsWow64Check() { ORBAOsWin32IsWow64 = false; }

// A closed peer cannot raise SIGPIPE: every send passes MSG_NOSIGNAL.
StatusCode ORBAOsCommWin32WsaInit() {
  constexpr const char* kFn = "ORBAOsCommWin32WsaInit()";
  uint16_t version = 0;
  // On success the socket layer is running and its version has been stored in version. If the
  // start fails there is nothing to stop, which is why that path returns directly.
  const int err = ORBAOsCommIpSysLayerStart(&version);
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_ERROR, kFn, err, "WSAStartup()");
    return ORBA_ST_OS_ERROR;
  }
  // The low byte is the major and the high byte the minor version, so this is 2.0, as the message
  // prints it. The comparison is exact: 0x0202, version 2.2, would be refused too.
  if (version != 0x0002) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Cannot find WinSock DLL support for version %d.%d", kFn, 2, 0);
    // The start had succeeded, so it is undone here before the version is reported as unusable;
    // otherwise the layer would stay started after an error return.
    ORBAOsCommIpSysLayerStop();
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

// A failure is only a warning and is not passed to the caller. The run-once step does not call
// this, so a program that wants the signal ignored has to ask for it separately.
void ORBAOsWin32BrokenPipeIgnore() {
  const int err = SysSystemBrokenPipeIgnore();
  if (err != 0) {
    ORBA_LOG_FAILED(ORBA_LOG_WARNING, "ORBAOsWin32BrokenPipeIgnore()", err, "sigaction(SIGPIPE)");
  }
}

namespace {
// Written during start-up before other threads exist; atomic so that a late
// reader on another thread sees a settled value.
std::atomic<bool> gWin32RunOnceDone{false};
// Not atomic itself: it is written before gWin32RunOnceDone is set and read by others after they
// have seen that flag true, which makes the value visible to them. Reversing the two stores would
// break this.
StatusCode gWin32RunOnceStatus = ORBA_ST_OK;
}  // namespace

// Does its work on the first call, and later calls return the stored status. The test and the
// final store are separate steps, so two threads making the first call together could both run it;
// hence its place in start-up. The version steps return no status, and the result is that of the
// socket layer alone.
StatusCode ORBAOsWin32RunOnceDo() {
  if (gWin32RunOnceDone.load()) {
    return gWin32RunOnceStatus;
  }
  ORBAOsWin32OsVersionInfoFill();
  ORBAOsWin32IsWow64Check();
  gWin32RunOnceStatus = ORBAOsCommWin32WsaInit();
  // Marked also after a failed socket start, so that it is not retried.
  gWin32RunOnceDone.store(true);
  return gWin32RunOnceStatus;
}

// True means that the step has run, not that it succeeded; the outcome is obtained by calling
// ORBAOsWin32RunOnceDo() again, which then just returns it.
bool ORBAOsWin32RunOnceDone() { return gWin32RunOnceDone.load(); }
