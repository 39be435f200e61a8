// The fake of file_stream.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_BASE_FILE_STREAM_FAKE_H_
#define KESTRUNE_PLATFORM_BASE_FILE_STREAM_FAKE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/file_stream.h"

namespace kestrune {

// Serves files from memory. Thread-safe.
class FakeFileStreams : public FileStreams {
 public:
  struct File {
    std::string bytes;
    bool open_fails = false;
    // Read fails with -1 once this many bytes were served (-1: never).
    long fail_after = -1;
  };
  void AddFile(const std::string& path, File file);
  // Largest length a Read was asked for, and the number of reads, since start.
  size_t max_read_request() const;
  size_t reads() const;
  bool url_fails = false;
  bool create_fails = false;

  std::optional<FileURL> CFURLCreateWithFileSystemPath(const std::string& path) override;
  std::unique_ptr<ReadStream> CFReadStreamCreateWithFile(const FileURL& url) override;

 private:
  friend class FakeReadStream;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  size_t max_read_ = 0;
  size_t reads_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_FILE_STREAM_FAKE_H_
