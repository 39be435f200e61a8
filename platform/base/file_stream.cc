/*
 * Reads files as byte streams over POSIX descriptors. The factory checks a path and makes a closed
 * stream; the caller then opens, reads and closes it, and the destructor closes what is left open.
 */
#include "platform/base/file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kestrune {
namespace {

class PosixReadStream : public ReadStream {
 public:
  explicit PosixReadStream(std::string path) : path_(std::move(path)) {}
  ~PosixReadStream() override { Close(); }

  bool Open() override {
    // A second Open keeps the descriptor and its read position.
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    // A directory opens for reading on Linux but is no file to digest.
    struct stat st;
    if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
      Close();
      return false;
    }
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
  }

  ssize_t Read(uint8_t* buf, size_t len) override {
    if (fd_ < 0) return -1;
    for (;;) {
      // A read interrupted by a signal is retried; 0 means end of file.
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a repeated Close harmless and lets Open start again from the beginning.
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class PosixFileStreams : public FileStreams {
 public:
  std::optional<FileURL> CFURLCreateWithFileSystemPath(const std::string& path) override {
    // An embedded NUL would cut the path short in open: "a\0b" would open "a".
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    return FileURL{path};
  }
  std::unique_ptr<ReadStream> CFReadStreamCreateWithFile(const FileURL& url) override {
    return std::make_unique<PosixReadStream>(url.path);
  }
};

}  // namespace

FileStreams* DefaultFileStreams() {
  static PosixFileStreams streams;
  return &streams;
}

}  // namespace kestrune
