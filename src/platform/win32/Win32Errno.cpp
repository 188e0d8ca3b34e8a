// Win32Errno.cpp -- Win32 error codes as the services' error numbers; the C runtime's errno values, already in the runtime-library numbering.
#include <windows.h>

#include <cerrno>

#include "platform/sys/SysErrno.h"

namespace {

// Turns C runtime errno values into the runtime-library table's numbers and into their symbolic
// names. Both public lookups go through one linear search over a constant table, so they keep no
// state and can be called from any thread. The table is checked while compiling: a named row whose
// two numbers differ stops the build.
struct ErrnoRow {
  int System;
  int32_t Crt;  // the runtime-library table's number; -1: the table has no such name
  const char* Name;
};

// The # operator takes the argument unexpanded, so ENOENT gives the text "ENOENT" while the first
// field gets its value 2. Wrapping this in another macro would expand the name first and store "2"
// as the text.
#define TARMO_ERRNO_ROW(name, crt) {name, crt, #name}

// Every errno name of the C runtime, with the number the runtime-library table
// gives that name. EOPNOTSUPP (130) and EWOULDBLOCK (140) are the runtime's
// own; the table leaves 130 and 140 without a name.
constexpr ErrnoRow kErrnoRows[] = {
    TARMO_ERRNO_ROW(EPERM, 1),          TARMO_ERRNO_ROW(ENOENT, 2),
    TARMO_ERRNO_ROW(ESRCH, 3),          TARMO_ERRNO_ROW(EINTR, 4),
    TARMO_ERRNO_ROW(EIO, 5),            TARMO_ERRNO_ROW(ENXIO, 6),
    TARMO_ERRNO_ROW(E2BIG, 7),          TARMO_ERRNO_ROW(ENOEXEC, 8),
    TARMO_ERRNO_ROW(EBADF, 9),          TARMO_ERRNO_ROW(ECHILD, 10),
    TARMO_ERRNO_ROW(EAGAIN, 11),        TARMO_ERRNO_ROW(ENOMEM, 12),
    TARMO_ERRNO_ROW(EACCES, 13),        TARMO_ERRNO_ROW(EFAULT, 14),
    TARMO_ERRNO_ROW(EBUSY, 16),         TARMO_ERRNO_ROW(EEXIST, 17),
    TARMO_ERRNO_ROW(EXDEV, 18),         TARMO_ERRNO_ROW(ENODEV, 19),
    TARMO_ERRNO_ROW(ENOTDIR, 20),       TARMO_ERRNO_ROW(EISDIR, 21),
    TARMO_ERRNO_ROW(EINVAL, 22),        TARMO_ERRNO_ROW(ENFILE, 23),
    TARMO_ERRNO_ROW(EMFILE, 24),        TARMO_ERRNO_ROW(ENOTTY, 25),
    TARMO_ERRNO_ROW(EFBIG, 27),         TARMO_ERRNO_ROW(ENOSPC, 28),
    TARMO_ERRNO_ROW(ESPIPE, 29),        TARMO_ERRNO_ROW(EROFS, 30),
    TARMO_ERRNO_ROW(EMLINK, 31),        TARMO_ERRNO_ROW(EPIPE, 32),
    TARMO_ERRNO_ROW(EDOM, 33),          TARMO_ERRNO_ROW(ERANGE, 34),
    TARMO_ERRNO_ROW(EDEADLK, 36),       TARMO_ERRNO_ROW(ENAMETOOLONG, 38),
    TARMO_ERRNO_ROW(ENOLCK, 39),        TARMO_ERRNO_ROW(ENOSYS, 40),
    TARMO_ERRNO_ROW(ENOTEMPTY, 41),     TARMO_ERRNO_ROW(EILSEQ, 42),
    TARMO_ERRNO_ROW(STRUNCATE, 80),     TARMO_ERRNO_ROW(EADDRINUSE, 100),
    TARMO_ERRNO_ROW(EADDRNOTAVAIL, 101), TARMO_ERRNO_ROW(EAFNOSUPPORT, 102),
    TARMO_ERRNO_ROW(EALREADY, 103),     TARMO_ERRNO_ROW(EBADMSG, 104),
    TARMO_ERRNO_ROW(ECANCELED, 105),    TARMO_ERRNO_ROW(ECONNABORTED, 106),
    TARMO_ERRNO_ROW(ECONNREFUSED, 107), TARMO_ERRNO_ROW(ECONNRESET, 108),
    TARMO_ERRNO_ROW(EDESTADDRREQ, 109), TARMO_ERRNO_ROW(EHOSTUNREACH, 110),
    TARMO_ERRNO_ROW(EIDRM, 111),        TARMO_ERRNO_ROW(EINPROGRESS, 112),
    TARMO_ERRNO_ROW(EISCONN, 113),      TARMO_ERRNO_ROW(ELOOP, 114),
    TARMO_ERRNO_ROW(EMSGSIZE, 115),     TARMO_ERRNO_ROW(ENETDOWN, 116),
    TARMO_ERRNO_ROW(ENETRESET, 117),    TARMO_ERRNO_ROW(ENETUNREACH, 118),
    TARMO_ERRNO_ROW(ENOBUFS, 119),      TARMO_ERRNO_ROW(ENODATA, 120),
    TARMO_ERRNO_ROW(ENOLINK, 121),      TARMO_ERRNO_ROW(ENOMSG, 122),
    TARMO_ERRNO_ROW(ENOPROTOOPT, 123),  TARMO_ERRNO_ROW(ENOSR, 124),
    TARMO_ERRNO_ROW(ENOSTR, 125),       TARMO_ERRNO_ROW(ENOTCONN, 126),
    TARMO_ERRNO_ROW(ENOTRECOVERABLE, 127), TARMO_ERRNO_ROW(ENOTSOCK, 128),
    TARMO_ERRNO_ROW(ENOTSUP, 129),      TARMO_ERRNO_ROW(EOPNOTSUPP, -1),
    TARMO_ERRNO_ROW(EOVERFLOW, 132),    TARMO_ERRNO_ROW(EOWNERDEAD, 133),
    TARMO_ERRNO_ROW(EPROTO, 134),       TARMO_ERRNO_ROW(EPROTONOSUPPORT, 135),
    TARMO_ERRNO_ROW(EPROTOTYPE, 136),   TARMO_ERRNO_ROW(ETIME, 137),
    TARMO_ERRNO_ROW(ETIMEDOUT, 138),    TARMO_ERRNO_ROW(ETXTBSY, 139),
    TARMO_ERRNO_ROW(EWOULDBLOCK, -1),
};

#undef TARMO_ERRNO_ROW

constexpr bool RuntimeNumbersAreTheTables() {
  int named = 0;
  for (const ErrnoRow& r : kErrnoRows) {
    // Rows with -1 are left out of the comparison: EOPNOTSUPP is 130 here and would otherwise fail
    // against -1.
    if (r.Crt >= 0) {
      ++named;
      if (r.System != r.Crt) {
        return false;
      }
    }
  }
  // The count catches a named row that was dropped or added, which comparing the numbers alone
  // would miss. Change it together with the table.
  return named == 77;
}
static_assert(RuntimeNumbersAreTheTables(),
              "the Windows runtime library numbers its errno values as the runtime-library table does");

// Null for a value without a row, 0 included. The rows have static storage, so the pointer stays
// valid.
const ErrnoRow* RowFind(int errnoValue) {
  for (const ErrnoRow& r : kErrnoRows) {
    if (r.System == errnoValue) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

const SysErrorKind kSysErrorKind = SysErrorKind::Win32;
// This is a Win32 code (87), not the errno EINVAL (22). The lookups below expect errno values:
// Win32 error 5, access denied, would come out as EIO.
const int kSysErrInvalid = ERROR_INVALID_PARAMETER;

// On false *crtNumber is left as it was. 22 gives 22; 140 has a row but no table number, so it
// gives false.
bool SysErrnoToCrt(int errnoValue, int32_t* crtNumber) {
  const ErrnoRow* r = RowFind(errnoValue);
  if (r == nullptr || r->Crt < 0) {
    return false;
  }
  *crtNumber = r->Crt;
  return true;
}

// Unlike the number lookup this accepts the -1 rows, so 140 gives "EWOULDBLOCK". The text is a
// literal the caller must not free; null means an unknown value.
const char* SysErrnoName(int errnoValue) {
  const ErrnoRow* r = RowFind(errnoValue);
  return r != nullptr ? r->Name : nullptr;
}
