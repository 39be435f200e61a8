// The privileged-helper channel's transport: one exchange per connection (the
// client's 32-byte authorization, a request dictionary, a response dictionary
// and the descriptors it lists), framed as length-prefixed XML property lists.
// See PROTOCOL.md. All transfers block; a connection is used by one thread.
//
// Codes: the primitives return error numbers in Darwin's numbering (0 for
// success); the dictionary operations return those or -4960 for a property
// list that cannot be made or read. Host errnos are turned into Darwin numbers
// where they enter this library.
#ifndef KESTRUNE_HELPER_CHANNEL_PH_TRANSPORT_H_
#define KESTRUNE_HELPER_CHANNEL_PH_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/plist/property_list.h"

namespace kestrune {

using OSStatus = int32_t;

inline constexpr char kPHCommandKey[] = "com.corvitan.PrivilegedHelper.command";
inline constexpr char kPHResponseErrorKey[] = "com.corvitan.PrivilegedHelper.error";
inline constexpr char kPHResponseDescriptorsKey[] = "com.corvitan.PrivilegedHelper.descriptors";

// The largest frame body, and the largest single PHRead or PHWrite: 1024 KB.
inline constexpr size_t kPHMaxNumberOfKBytes = 1048576;

// Status codes of the channel.
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus readErr = -19;
inline constexpr OSStatus writErr = -20;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus memFullErr = -108;
inline constexpr OSStatus userCanceledErr = -128;
inline constexpr OSStatus kPHInstallToolNoVerdict = -1278;
inline constexpr OSStatus coreFoundationUnknownErr = -4960;

// The bytes of a descriptor message and of its acknowledgement.
inline constexpr char kPHDescriptorByte = 'D';
inline constexpr char kPHAcknowledgementByte = 'A';

// Reads exactly bufSize bytes from fd into buf. 0; EPIPE when the stream ends
// first; else the read's error. Interrupted reads are retried. Contracts: fd
// >= 0, buf not null, bufSize <= kPHMaxNumberOfKBytes. Size 0 touches nothing.
int PHRead(int fd, void* buf, size_t bufSize);

// A moment by which a read must have its bytes; kPHNoDeadline waits forever.
using PHDeadline = std::chrono::steady_clock::time_point;
inline constexpr PHDeadline kPHNoDeadline = PHDeadline::max();

// As PHRead, but fails with ETIMEDOUT (Darwin's 60) when the bytes have not
// all arrived by `deadline`, however they trickle in; the bytes read so far
// are then lost. fd may block: each read waits for readiness first.
int PHReadBefore(int fd, void* buf, size_t bufSize, PHDeadline deadline);

// Writes exactly bufSize bytes. 0 or the write's error (EPIPE when the peer
// has gone). A socket is written with MSG_NOSIGNAL, so a broken connection
// never raises SIGPIPE; for a FIFO the process must ignore SIGPIPE
// (contract). Contracts as for PHRead.
int PHWrite(int fd, const void* buf, size_t bufSize);

// As PHWrite, but fails with ETIMEDOUT when the bytes have not all been
// taken by `deadline` (a peer that does not read); fd may block: each write
// waits for room first.
int PHWriteBefore(int fd, const void* buf, size_t bufSize, PHDeadline deadline);

// Writes `dict` as one frame: 4-byte big-endian length, then the XML body.
// 0; -4960 when it cannot be serialised; EINVAL when the body would exceed
// kPHMaxNumberOfKBytes (nothing written); else PHWrite's error. Contract:
// dict is a dictionary.
int PHWriteDictionary(const PlistRef& dict, int fdOut,
                      PropertyListService* plist = DefaultPropertyListService());
// As PHWriteDictionary, with ETIMEDOUT when the frame has not all been taken
// by `deadline`.
int PHWriteDictionaryBefore(const PlistRef& dict, int fdOut, PHDeadline deadline,
                            PropertyListService* plist = DefaultPropertyListService());

// Reads one frame. On 0, *dictPtr holds a new dictionary owned by the caller.
// EINVAL for a length of 0 or above kPHMaxNumberOfKBytes (decided before any
// allocation; the body is not read) and for a root that is not a dictionary;
// ENOMEM; PHRead's error; -4960 for a body that begins with "bplist" or is no
// readable XML property list. On failure *dictPtr is null. Contract: *dictPtr
// is null on entry.
int PHReadDictionary(int fdIn, PlistRef* dictPtr, PropertyListService* plist = DefaultPropertyListService());

// As PHReadDictionary, with ETIMEDOUT when the whole frame (length and body)
// has not arrived by `deadline`.
int PHReadDictionaryBefore(int fdIn, PlistRef* dictPtr, PHDeadline deadline,
                           PropertyListService* plist = DefaultPropertyListService());

// Sends fdToWrite over the UNIX socket fd as one descriptor message, then
// waits for the acknowledgement. 0; the send's or read's error; EINVAL when
// the acknowledgement is not "A". The caller keeps fdToWrite open.
int PHWriteDescriptor(int fd, int fdToWrite);

// Receives one descriptor message and acknowledges it. On 0, *fdRead is a new
// descriptor (close-on-exec) owned by the caller; on failure it is -1: EPIPE
// at the end of the stream, EINVAL for a malformed message (any descriptor it
// carried is closed), or the error of the receive or of the acknowledgement.
int PHReadDescriptor(int fd, int* fdRead);

// Reads a response frame; when it lists descriptors, receives them and
// returns a copy whose list holds this process's numbers, in the same order.
// The received descriptors belong to the caller. Codes as PHReadDictionary,
// plus EINVAL for a list that is not an array of non-negative 32-bit
// integers (checked before anything is received) and the first
// PHReadDescriptor error, after which every descriptor received so far is
// closed. On failure *dictPtr is null. Contract: *dictPtr null on entry.
int PHReadDictionaryTranslatingDescriptors(int fd, PlistRef* dictPtr,
                                           PropertyListService* plist = DefaultPropertyListService());
// As PHReadDictionaryTranslatingDescriptors, with ETIMEDOUT when the frame
// and its descriptors have not all arrived (and been acknowledged) by
// `deadline`; what arrived is closed then.
int PHReadDictionaryTranslatingDescriptorsBefore(int fd, PlistRef* dictPtr, PHDeadline deadline,
                                                 PropertyListService* plist = DefaultPropertyListService());

// Closes every descriptor listed in `array`; null is ignored. Contracts: an
// array of non-negative integers, each close succeeds.
void PHCloseDescriptorArray(const PlistRef& array);

// 0 gives 0; error numbers 1 to 106 give 100000 plus the number; anything
// else (negative, above 106) passes unchanged.
OSStatus PHStatusFromErrno(int err);

// The error number of a status: the platform's table, then the two ranges
// (-3278 to -3200, 100000 to 100106), otherwise unchanged.
int PHErrnoFromStatus(OSStatus status);

// What a failure code of this channel means, for a log line: for an error
// number (1 to 106) its text ("Broken pipe"); for a status its meaning and
// the code ("a property list could not be made or read (-4960)", "Connection
// refused (100061)"); "status N" for a code the channel does not name. A
// status is no error number, so it never reads "Unknown error". Pure.
std::string PHDescribeFailure(int code);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_CHANNEL_PH_TRANSPORT_H_
