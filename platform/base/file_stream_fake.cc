/*
 * Serves reads from byte strings held in memory, with switches that make URL creation, stream
 * creation, opening or reading fail. AddFile stores a file under its path, the URL carries that
 * path to a stream, and Open looks it up. Streams use their owner's mutex, file table and read
 * counters, so the owner must outlive them.
 */
#include "platform/base/file_stream_fake.h"

#include <algorithm>
#include <cstring>

namespace kestrune {

class FakeReadStream : public ReadStream {
 public:
  FakeReadStream(FakeFileStreams* owner, std::string path) : owner_(owner), path_(path) {}
  bool Open() override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    auto it = owner_->files_.find(path_);
    if (it == owner_->files_.end() || it->second.open_fails) return false;
    // A copy, so a later AddFile for this path does not change what an open stream returns.
    file_ = it->second;
    open_ = true;
    return true;
  }
  ssize_t Read(uint8_t* buf, size_t len) override {
    {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      // Counted before the checks below, so failed reads count too.
      owner_->reads_++;
      if (len > owner_->max_read_) owner_->max_read_ = len;
    }
    if (!open_) return -1;
    // Checked only between reads: with fail_after 4 and reads of 3 bytes from a longer file, the
    // results are 3, 3, then -1.
    if (file_.fail_after >= 0 && pos_ >= static_cast<size_t>(file_.fail_after)) return -1;
    size_t n = std::min(len, file_.bytes.size() - pos_);
    memcpy(buf, file_.bytes.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  void Close() override { open_ = false; }

 private:
  FakeFileStreams* owner_;
  std::string path_;
  FakeFileStreams::File file_;
  size_t pos_ = 0;
  bool open_ = false;
};

void FakeFileStreams::AddFile(const std::string& path, File file) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = std::move(file);
}

size_t FakeFileStreams::max_read_request() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_read_;
}

size_t FakeFileStreams::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

std::optional<FileURL> FakeFileStreams::CFURLCreateWithFileSystemPath(const std::string& path) {
  if (url_fails || path.empty()) return std::nullopt;
  return FileURL{path};
}

std::unique_ptr<ReadStream> FakeFileStreams::CFReadStreamCreateWithFile(const FileURL& url) {
  if (create_fails) return nullptr;
  return std::make_unique<FakeReadStream>(this, url.path);
}

}  // namespace kestrune
