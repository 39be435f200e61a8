#include "install_tool/darwin_errno.h"

#include <errno.h>

namespace kestrune {

namespace {

struct ErrnoPair {
  int linux_number;
  int darwin_number;
};

// The Linux numbers that differ from Darwin's, for the errors that copying
// files, binding a socket, starting programs and talking to systemctl can
// give. Written with the Linux macro names (the Darwin number beside).
constexpr ErrnoPair kTranslated[] = {
    {EAGAIN, 35},       {EDEADLK, 11},      {ENAMETOOLONG, 63}, {ENOLCK, 77},
    {ENOSYS, 78},       {ENOTEMPTY, 66},    {ELOOP, 62},        {ENOMSG, 91},
    {ENOSTR, 99},       {ENODATA, 96},      {ETIME, 101},       {ENOSR, 98},
    {ENOLINK, 97},      {EPROTO, 100},      {EMULTIHOP, 95},    {EBADMSG, 94},
    {EOVERFLOW, 84},    {EILSEQ, 92},       {EUSERS, 68},       {ENOTSOCK, 38},
    {EDESTADDRREQ, 39}, {EMSGSIZE, 40},     {EPROTOTYPE, 41},   {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45}, {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47}, {EADDRINUSE, 48},   {EADDRNOTAVAIL, 49}, {ENETDOWN, 50},
    {ENETUNREACH, 51},  {ENETRESET, 52},    {ECONNABORTED, 53}, {ECONNRESET, 54},
    {ENOBUFS, 55},      {EISCONN, 56},      {ENOTCONN, 57},     {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59}, {ETIMEDOUT, 60},    {ECONNREFUSED, 61}, {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65}, {EALREADY, 37},     {EINPROGRESS, 36},  {ESTALE, 70},
    {EREMOTE, 71},      {EDQUOT, 69},       {ECANCELED, 89},    {EOWNERDEAD, 105},
    {ENOTRECOVERABLE, 104}, {EIDRM, 90},
};

}  // namespace

int DarwinErrno(int linux_errno) {
  if (linux_errno <= 0) return EIO;
  // Linux's EAGAIN is 11, which is Darwin's EDEADLK: look it up first.
  for (const ErrnoPair& pair : kTranslated) {
    if (pair.linux_number == linux_errno) return pair.darwin_number;
  }
  if (linux_errno <= 34) return linux_errno;
  return EIO;
}

}  // namespace kestrune
