// Error numbers in Darwin's numbering, which the helper channel speaks on the
// wire and in every status it hands out. Linux numbers differ (ECONNREFUSED is
// 111 here and 61 there), so a host errno is turned into the Darwin number
// where it enters the helper library, and back when a log line needs its text.
#ifndef KESTRUNE_PLATFORM_BASE_DARWIN_ERRNO_H_
#define KESTRUNE_PLATFORM_BASE_DARWIN_ERRNO_H_

#include <string>

namespace kestrune {

// The Darwin numbers the helper channel names.
namespace darwin {
inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kESRCH = 3;
inline constexpr int kEINTR = 4;
inline constexpr int kEIO = 5;
inline constexpr int kEBADF = 9;
inline constexpr int kEDEADLK = 11;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEINVAL = 22;
inline constexpr int kEPIPE = 32;
inline constexpr int kEAGAIN = 35;
inline constexpr int kEINPROGRESS = 36;
inline constexpr int kENOTSUP = 45;
inline constexpr int kECONNRESET = 54;
inline constexpr int kETIMEDOUT = 60;
inline constexpr int kECONNREFUSED = 61;
inline constexpr int kECANCELED = 89;
inline constexpr int kENOMSG = 91;
inline constexpr int kEBADMSG = 94;
inline constexpr int kENODATA = 96;
inline constexpr int kENOSR = 98;
inline constexpr int kENOSTR = 99;
inline constexpr int kEPROTO = 100;
inline constexpr int kETIME = 101;
inline constexpr int kELAST = 106;
}  // namespace darwin

// Returns the Darwin number of the host (Linux) errno `host`: 0 for 0, the
// same error under its Darwin number for every errno both systems have, and
// EIO (5) for a Linux-only errno, so that an error never reads as success.
// Negative values pass unchanged. Pure; thread-safe.
int DarwinErrnoFromHost(int host);

// Returns the host errno of Darwin number `darwin_err` (the inverse of
// DarwinErrnoFromHost for the numbers both systems have), or -1 for a Darwin
// number that Linux lacks (EPROCLIM, EBADRPC, ..., EQFULL). 0 gives 0; values
// outside 1 to 106 are returned unchanged. Pure; thread-safe.
int HostErrnoFromDarwin(int darwin_err);

// The text of Darwin error number (or status) `darwin_err`, as strerror gives
// it: the host's text for shared numbers, Darwin's own text for the numbers
// Linux lacks, "Unknown error N" for anything else. Thread-safe.
std::string DarwinStrerror(int darwin_err);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_DARWIN_ERRNO_H_
