// The file operations of the helper tool's commands.
#ifndef KESTRUNE_HELPER_TOOL_KS_FILES_H_
#define KESTRUNE_HELPER_TOOL_KS_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kestrune {

// Replaces the file at `path` with `bytes` through WriteFileAtomically
// (platform/base/file_system.h): a reader sees either the old file whole or
// the new one whole, and a killed writer leaves nothing behind that the next
// write does not remove. A new file (or one in place of a symbolic link,
// which is replaced, never followed) gets `new_mode`; one that exists keeps
// its mode and owner. Missing parent folders are created. Returns 0 or a
// Darwin error number; on failure the old file is untouched and no temporary
// file remains. Thread-safe.
int ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t new_mode);

// Reads the whole file at `path` (at most `limit` bytes; a longer file is
// EFBIG). Returns 0 or a Darwin error number. *fd_out, when not null,
// receives the open descriptor (the caller closes it); otherwise it is closed.
int ReadWholeFile(const std::string& path, size_t limit, std::string* bytes, int* fd_out);

// The process that holds a lock on the open file `fd` that would block a
// write lock on the whole file: its id, 0 when nobody holds one, -1 with
// *err (Darwin number) when the question fails.
pid_t LockHolder(int fd, int* err);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_TOOL_KS_FILES_H_
