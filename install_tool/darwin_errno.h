// The install tool reports failures as "FailUrE n" where n is an error number
// in the numbering of the helper channel (Darwin's), not the host's: the
// caller wraps n into a channel status as it stands.
#ifndef KESTRUNE_INSTALL_TOOL_DARWIN_ERRNO_H_
#define KESTRUNE_INSTALL_TOOL_DARWIN_ERRNO_H_

namespace kestrune {

// Returns the Darwin error number for the Linux error number `linux_errno`
// (> 0). Numbers 1 to 34 other than 11 are the same on both systems; others
// are translated by a table; one without a Darwin counterpart becomes EIO (5)
// so that the caller always sees a real, non-zero error number. 0 and
// negative values give EIO too (a failure must never read as success).
// Pure function; thread-safe.
int DarwinErrno(int linux_errno);

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_DARWIN_ERRNO_H_
