/*
 * Translates error numbers between Linux and Darwin and gives the text for a Darwin number. One
 * constant table, indexed by Darwin number, serves all three functions: two index it directly, and
 * the host-to-Darwin direction searches it. Nothing here changes after compile time, so the
 * functions share no mutable state. Values outside the table, such as negative statuses, pass
 * through both translations unchanged if negative, and get a generic text.
 */
#include "platform/base/darwin_errno.h"

#include <errno.h>
#include <string.h>

namespace kestrune {
namespace {

// Darwin's error numbers 1 to 106 in order, each with the Linux errno of the
// same meaning, or -1 with Darwin's own text where Linux has no such error.
struct Entry {
  // Linux errno for this row's Darwin number; -1 also tells DarwinStrerror to use darwin_text.
  int host;
  // Must be set in every row whose host is -1, because DarwinStrerror builds a std::string from it
  // without a null check.
  const char* darwin_text;  // used only when host is -1
};

// A row's position is its Darwin number, so a row inserted or removed in the middle would shift
// the meaning of all rows after it. Position matters because the same number can mean different
// things: row 11 is EDEADLK, while 11 on Linux is EAGAIN, which sits in row 35. Row 0 only fills
// the slot for "no error", so that no index needs an offset.
constexpr Entry kDarwinTable[] = {
    {0, nullptr},                                 // 0
    {EPERM, nullptr},                             // 1
    {ENOENT, nullptr},                            // 2
    {ESRCH, nullptr},                             // 3
    {EINTR, nullptr},                             // 4
    {EIO, nullptr},                               // 5
    {ENXIO, nullptr},                             // 6
    {E2BIG, nullptr},                             // 7
    {ENOEXEC, nullptr},                           // 8
    {EBADF, nullptr},                             // 9
    {ECHILD, nullptr},                            // 10
    {EDEADLK, nullptr},                           // 11
    {ENOMEM, nullptr},                            // 12
    {EACCES, nullptr},                            // 13
    {EFAULT, nullptr},                            // 14
    {ENOTBLK, nullptr},                           // 15
    {EBUSY, nullptr},                             // 16
    {EEXIST, nullptr},                            // 17
    {EXDEV, nullptr},                             // 18
    {ENODEV, nullptr},                            // 19
    {ENOTDIR, nullptr},                           // 20
    {EISDIR, nullptr},                            // 21
    {EINVAL, nullptr},                            // 22
    {ENFILE, nullptr},                            // 23
    {EMFILE, nullptr},                            // 24
    {ENOTTY, nullptr},                            // 25
    {ETXTBSY, nullptr},                           // 26
    {EFBIG, nullptr},                             // 27
    {ENOSPC, nullptr},                            // 28
    {ESPIPE, nullptr},                            // 29
    {EROFS, nullptr},                             // 30
    {EMLINK, nullptr},                            // 31
    {EPIPE, nullptr},                             // 32
    {EDOM, nullptr},                              // 33
    {ERANGE, nullptr},                            // 34
    {EAGAIN, nullptr},                            // 35
    {EINPROGRESS, nullptr},                       // 36
    {EALREADY, nullptr},                          // 37
    {ENOTSOCK, nullptr},                          // 38
    {EDESTADDRREQ, nullptr},                      // 39
    {EMSGSIZE, nullptr},                          // 40
    {EPROTOTYPE, nullptr},                        // 41
    {ENOPROTOOPT, nullptr},                       // 42
    {EPROTONOSUPPORT, nullptr},                   // 43
    {ESOCKTNOSUPPORT, nullptr},                   // 44
    {ENOTSUP, nullptr},                           // 45 (Linux 95, shared with EOPNOTSUPP)
    {EPFNOSUPPORT, nullptr},                      // 46
    {EAFNOSUPPORT, nullptr},                      // 47
    {EADDRINUSE, nullptr},                        // 48
    {EADDRNOTAVAIL, nullptr},                     // 49
    {ENETDOWN, nullptr},                          // 50
    {ENETUNREACH, nullptr},                       // 51
    {ENETRESET, nullptr},                         // 52
    {ECONNABORTED, nullptr},                      // 53
    {ECONNRESET, nullptr},                        // 54
    {ENOBUFS, nullptr},                           // 55
    {EISCONN, nullptr},                           // 56
    {ENOTCONN, nullptr},                          // 57
    {ESHUTDOWN, nullptr},                         // 58
    {ETOOMANYREFS, nullptr},                      // 59
    {ETIMEDOUT, nullptr},                         // 60
    {ECONNREFUSED, nullptr},                      // 61
    {ELOOP, nullptr},                             // 62
    {ENAMETOOLONG, nullptr},                      // 63
    {EHOSTDOWN, nullptr},                         // 64
    {EHOSTUNREACH, nullptr},                      // 65
    {ENOTEMPTY, nullptr},                         // 66
    {-1, "Too many processes"},                   // 67 EPROCLIM
    {EUSERS, nullptr},                            // 68
    {EDQUOT, nullptr},                            // 69
    {ESTALE, nullptr},                            // 70
    {EREMOTE, nullptr},                           // 71
    {-1, "RPC struct is bad"},                    // 72 EBADRPC
    {-1, "RPC version wrong"},                    // 73 ERPCMISMATCH
    {-1, "RPC prog. not avail"},                  // 74 EPROGUNAVAIL
    {-1, "Program version wrong"},                // 75 EPROGMISMATCH
    {-1, "Bad procedure for program"},            // 76 EPROCUNAVAIL
    {ENOLCK, nullptr},                            // 77
    {ENOSYS, nullptr},                            // 78
    {-1, "Inappropriate file type or format"},    // 79 EFTYPE
    {-1, "Authentication error"},                 // 80 EAUTH
    {-1, "Need authenticator"},                   // 81 ENEEDAUTH
    {-1, "Device power is off"},                  // 82 EPWROFF
    {-1, "Device error"},                         // 83 EDEVERR
    {EOVERFLOW, nullptr},                         // 84
    {-1, "Bad executable (or shared library)"},   // 85 EBADEXEC
    {-1, "Bad CPU type in executable"},           // 86 EBADARCH
    {-1, "Shared library version mismatch"},      // 87 ESHLIBVERS
    {-1, "Malformed Mach-o file"},                // 88 EBADMACHO
    {ECANCELED, nullptr},                         // 89
    {EIDRM, nullptr},                             // 90
    {ENOMSG, nullptr},                            // 91
    {EILSEQ, nullptr},                            // 92
    {-1, "Attribute not found"},                  // 93 ENOATTR (Linux reuses ENODATA)
    {EBADMSG, nullptr},                           // 94
    {EMULTIHOP, nullptr},                         // 95
    {ENODATA, nullptr},                           // 96
    {ENOLINK, nullptr},                           // 97
    {ENOSR, nullptr},                             // 98
    {ENOSTR, nullptr},                            // 99
    {EPROTO, nullptr},                            // 100
    {ETIME, nullptr},                             // 101
    {-1, "Operation not supported on socket"},    // 102 EOPNOTSUPP (Linux: same as ENOTSUP)
    {-1, "Policy not found"},                     // 103 ENOPOLICY
    {ENOTRECOVERABLE, nullptr},                   // 104
    {EOWNERDEAD, nullptr},                        // 105
    {-1, "Interface output queue is full"},       // 106 EQFULL
};
// The table needs 107 rows: row 0 and the numbers 1 to 106. This check keeps an index up to kELAST
// inside the array; it counts rows and does not see their order.
static_assert(sizeof(kDarwinTable) / sizeof(kDarwinTable[0]) == darwin::kELAST + 1);

}  // namespace

int DarwinErrnoFromHost(int host) {
  // Zero and negative values leave before the search, so a host of -1 can never match one of the
  // Darwin-only rows.
  if (host <= 0) return host;
  // The table is small; a linear search keeps it the one place that knows
  // both numberings. The first match wins, so Linux's EOPNOTSUPP (== ENOTSUP)
  // becomes Darwin's ENOTSUP 45, the number the channel names.
  for (int d = 1; d <= darwin::kELAST; ++d) {
    // The index is the answer: host 111 (ECONNREFUSED) is found in row 61, so 61 is returned.
    if (kDarwinTable[d].host == host) return d;
  }
  // Reached by Linux-only errnos such as ECHRNG. The original number is lost here: turning the 5
  // back gives the host's EIO.
  return darwin::kEIO;
}

int HostErrnoFromDarwin(int darwin_err) {
  // The range check also guards the array access below. Unlike the other direction, an unknown
  // positive number is kept: 100002 comes back as 100002.
  if (darwin_err < 0 || darwin_err > darwin::kELAST) return darwin_err;
  // Row 0 makes 0 give 0, and a Darwin-only row gives its -1.
  return kDarwinTable[darwin_err].host;
}

// Takes a Darwin number, not a host errno. For 61 it reads row 61, finds the host's ECONNREFUSED
// and returns "Connection refused"; the host's own text for 61 would be the one for ENODATA.
std::string DarwinStrerror(int darwin_err) {
  if (darwin_err >= 1 && darwin_err <= darwin::kELAST) {
    const Entry& e = kDarwinTable[darwin_err];
    // Must come before strerror_r, which would otherwise be asked for the text of -1.
    if (e.host < 0) return e.darwin_text;
    // The text is copied into the returned string before this buffer goes out of scope.
    char buf[128];
    // GNU strerror_r returns the text (maybe not in buf); thread-safe.
    return strerror_r(e.host, buf, sizeof(buf));
  }
  // Zero is answered here because the host's text for 0 is "Success", not Darwin's wording.
  if (darwin_err == 0) return "Undefined error: 0";
  // Negative statuses and numbers above 106 end here, with the number kept in the text: -4960
  // gives "Unknown error: -4960".
  return "Unknown error: " + std::to_string(darwin_err);
}

}  // namespace kestrune
