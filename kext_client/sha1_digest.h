// The digest of an executable: SHA-1 over the whole file as 40 lower-case
// hexadecimal characters.
#ifndef KESTRUNE_KEXT_CLIENT_SHA1_DIGEST_H_
#define KESTRUNE_KEXT_CLIENT_SHA1_DIGEST_H_

#include <cstddef>
#include <optional>
#include <string>

#include "platform/base/file_stream.h"

namespace kestrune {

inline constexpr size_t kDefaultDigestChunk = 4096;

// Reads the file at `path` in chunks of `chunk_size` bytes (0 means 4096) and
// returns its digest text, or nothing when the path cannot be made a URL, the
// file cannot be opened for reading (missing, no permission, a directory) or
// a read fails part way. Memory use is one chunk. Nothing is logged. The
// streams service is borrowed. Thread-safe when the service is.
std::optional<std::string> SHA1DigestOfFile(const std::string& path, size_t chunk_size,
                                            FileStreams* streams = DefaultFileStreams());

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_SHA1_DIGEST_H_
