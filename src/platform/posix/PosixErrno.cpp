// PosixErrno.cpp -- Linux errno values mapped onto the runtime-library error numbering.
#include "platform/sys/SysErrno.h"

#include <cerrno>
#include <cstring>

namespace {

// Translates Linux errno values into a second numbering through one constant table, and looks up
// their symbolic names. Compile-time checks fix the table's size and rule out repeated errno
// values, so the linear search has at most one match and row order is free. The name lookup asks
// the C library instead of the table, so a value such as ENOTBLK has a name but no mapped number.
struct ErrnoMapping {
  int System;
  int32_t Crt;
};

// Every name of the runtime-library table that the system has, with that
// table's number. STRUNCATE has no system counterpart. EWOULDBLOCK, EDEADLOCK
// and EOPNOTSUPP are aliases on Linux and arrive as EAGAIN, EDEADLK, ENOTSUP.
constexpr ErrnoMapping kErrnoMappings[] = {
    {EPERM, 1},        {ENOENT, 2},          {ESRCH, 3},         {EINTR, 4},
    {EIO, 5},          {ENXIO, 6},           {E2BIG, 7},         {ENOEXEC, 8},
    {EBADF, 9},        {ECHILD, 10},         {EAGAIN, 11},       {ENOMEM, 12},
    {EACCES, 13},      {EFAULT, 14},         {EBUSY, 16},        {EEXIST, 17},
    {EXDEV, 18},       {ENODEV, 19},         {ENOTDIR, 20},      {EISDIR, 21},
    {EINVAL, 22},      {ENFILE, 23},         {EMFILE, 24},       {ENOTTY, 25},
    {EFBIG, 27},       {ENOSPC, 28},         {ESPIPE, 29},       {EROFS, 30},
    {EMLINK, 31},      {EPIPE, 32},          {EDOM, 33},         {ERANGE, 34},
    {EDEADLK, 36},     {ENAMETOOLONG, 38},   {ENOLCK, 39},       {ENOSYS, 40},
    {ENOTEMPTY, 41},   {EILSEQ, 42},         {EADDRINUSE, 100},  {EADDRNOTAVAIL, 101},
    {EAFNOSUPPORT, 102}, {EALREADY, 103},    {EBADMSG, 104},     {ECANCELED, 105},
    {ECONNABORTED, 106}, {ECONNREFUSED, 107}, {ECONNRESET, 108}, {EDESTADDRREQ, 109},
    {EHOSTUNREACH, 110}, {EIDRM, 111},       {EINPROGRESS, 112}, {EISCONN, 113},
    {ELOOP, 114},      {EMSGSIZE, 115},      {ENETDOWN, 116},    {ENETRESET, 117},
    {ENETUNREACH, 118}, {ENOBUFS, 119},      {ENODATA, 120},     {ENOLINK, 121},
    {ENOMSG, 122},     {ENOPROTOOPT, 123},   {ENOSR, 124},       {ENOSTR, 125},
    {ENOTCONN, 126},   {ENOTRECOVERABLE, 127}, {ENOTSOCK, 128},  {ENOTSUP, 129},
    {EOVERFLOW, 132},  {EOWNERDEAD, 133},    {EPROTO, 134},      {EPROTONOSUPPORT, 135},
    {EPROTOTYPE, 136}, {ETIME, 137},         {ETIMEDOUT, 138},   {ETXTBSY, 139},
};
static_assert(sizeof(kErrnoMappings) / sizeof(kErrnoMappings[0]) == 76,
              "all names of the runtime-library table but STRUNCATE");

// Each row is compared with the whole table, itself included, so a count of 1 means unique. An
// added EWOULDBLOCK row would count 2 with EAGAIN and stop the build.
constexpr bool SystemNumbersDistinct() {
  for (const ErrnoMapping& a : kErrnoMappings) {
    int seen = 0;
    for (const ErrnoMapping& b : kErrnoMappings) {
      seen += a.System == b.System ? 1 : 0;
    }
    if (seen != 1) {
      return false;
    }
  }
  return true;
}
static_assert(SystemNumbersDistinct(), "an errno value maps to one name only");

}  // namespace

const SysErrorKind kSysErrorKind = SysErrorKind::Errno;
// A system number, not a mapped one, though the table gives 22 for it as well.
const int kSysErrInvalid = EINVAL;

// ETIMEDOUT, 110 on Linux, becomes 138, whereas 110 in the target numbering is EHOSTUNREACH, so
// the two must not be mixed. Without a match, 0 included, crtNumber stays unwritten and only the
// result tells.
bool SysErrnoToCrt(int errnoValue, int32_t* crtNumber) {
  for (const ErrnoMapping& m : kErrnoMappings) {
    if (m.System == errnoValue) {
      *crtNumber = m.Crt;
      return true;
    }
  }
  return false;
}

const char* SysErrnoName(int errnoValue) {
  // The C library names 0 as "0"; this test makes it null, like an unknown number.
  if (errnoValue <= 0) {
    return nullptr;
  }
  return strerrorname_np(errnoValue);
}
