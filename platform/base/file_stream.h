// File URLs and read streams, under the CoreFoundation names that the digest
// of an executable uses. The Linux implementation reads with open/read; the
// fake serves bytes from memory and can fail any step.
// The fake is in file_stream_fake.h (library platform_base_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_BASE_FILE_STREAM_H_
#define KESTRUNE_PLATFORM_BASE_FILE_STREAM_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune {

// A file URL: an absolute POSIX path.
struct FileURL {
  std::string path;
};

// A byte stream over one file. Not thread-safe; owned by its creator.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // CFReadStreamOpen: true when the file is open for reading.
  virtual bool Open() = 0;
  // CFReadStreamRead: bytes read (at most len), 0 at the end, -1 on an error.
  virtual ssize_t Read(uint8_t* buf, size_t len) = 0;
  // CFReadStreamClose: closes the file; safe to call when not open.
  virtual void Close() = 0;
};

class FileStreams {
 public:
  virtual ~FileStreams() = default;
  // CFURLCreateWithFileSystemPath (POSIX style, not a directory): a URL, or
  // nothing for a path that cannot name a file (empty, relative, or holding
  // a NUL byte).
  virtual std::optional<FileURL> CFURLCreateWithFileSystemPath(const std::string& path) = 0;
  // CFReadStreamCreateWithFile: an unopened stream; nothing on failure.
  virtual std::unique_ptr<ReadStream> CFReadStreamCreateWithFile(const FileURL& url) = 0;
};

// The real file system. Lives for the life of the process; thread-safe.
FileStreams* DefaultFileStreams();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_FILE_STREAM_H_
