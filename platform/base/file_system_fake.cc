/*
 * Passes each file call on to the real file system, unless a queued failure for that operation
 * makes it return an error instead. Every operation first goes through Take, which logs the call
 * and gives back the errno to inject, or 0 to let it through. The failure queue and the call log
 * share one mutex, which is released before the real call runs.
 */
#include "platform/base/file_system_fake.h"

namespace kestrune {

// Failures are appended and Take uses the first that matches, so an earlier one for the same op is
// used up before a later one. A positive times is a count, a negative one lasts until
// ClearFailures, and 0 never fires.
void FakeFileSystem::Fail(Op op, int err, int times, size_t partial_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back({op, err, times, partial_bytes});
}

// The call log is kept, so later counts still include the calls made before this.
void FakeFileSystem::ClearFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.clear();
}

// Returns a copy, so the caller can walk it while other threads add calls.
std::vector<FakeFileSystem::Call> FakeFileSystem::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t FakeFileSystem::CountCalls(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.op == op;
  return n;
}

int FakeFileSystem::Take(Call call, size_t* partial) {
  std::lock_guard<std::mutex> lock(mu_);
  Op op = call.op;
  // Logged before the search, so calls that are made to fail are in the log as well.
  calls_.push_back(std::move(call));
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op || it->times == 0) continue;
    // An err of 0 uses up a turn but lets the call through: err 0 with times 2, then EIO with
    // times 1, fails the third call.
    int err = it->err;
    if (partial != nullptr) *partial = it->partial;
    // Erasing invalidates the iterator, so err and the partial count are read first and the loop
    // is left right after.
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return err;
  }
  return 0;
}

SysResult FakeFileSystem::open(const std::string& path, int flags, mode_t mode) {
  // Calls that name a path instead of a descriptor are logged with -1 as the descriptor.
  if (int err = Take({Op::kOpen, path, "", -1})) return SysResult::Fail(err);
  return DefaultFileSystem()->open(path, flags, mode);
}

SysResult FakeFileSystem::mkostemp(std::string* templ, int flags) {
  if (int err = Take({Op::kMkostemp, *templ, "", -1})) return SysResult::Fail(err);
  SysResult r = DefaultFileSystem()->mkostemp(templ, flags);
  std::lock_guard<std::mutex> lock(mu_);
  // The real name is known only after the call; an injected failure leaves the template in the
  // log.
  calls_.back().path = *templ;
  calls_.back().fd = static_cast<int>(r.value);
  return r;
}

SysResult FakeFileSystem::read(int fd, void* buf, size_t len) {
  if (int err = Take({Op::kRead, "", "", fd})) return SysResult::Fail(err);
  return DefaultFileSystem()->read(fd, buf, len);
}

SysResult FakeFileSystem::write(int fd, const void* buf, size_t len) {
  // With partial 10 and len 4, 4 bytes reach the file and the caller still gets the error.
  size_t partial = 0;
  if (int err = Take({Op::kWrite, "", "", fd}, &partial)) {
    // A full disk often takes some bytes before it refuses the rest.
    if (partial > 0)
      DefaultFileSystem()->write(fd, buf, partial < len ? partial : len).IgnoreError();
    return SysResult::Fail(err);
  }
  return DefaultFileSystem()->write(fd, buf, len);
}

SysResult FakeFileSystem::fstat(int fd, struct stat* st) {
  if (int err = Take({Op::kFstat, "", "", fd})) return SysResult::Fail(err);
  return DefaultFileSystem()->fstat(fd, st);
}

SysResult FakeFileSystem::stat(const std::string& path, struct stat* st) {
  if (int err = Take({Op::kStat, path, "", -1})) return SysResult::Fail(err);
  return DefaultFileSystem()->stat(path, st);
}

SysResult FakeFileSystem::fchmod(int fd, mode_t mode) {
  if (int err = Take({Op::kFchmod, "", "", fd})) return SysResult::Fail(err);
  return DefaultFileSystem()->fchmod(fd, mode);
}

SysResult FakeFileSystem::fchown(int fd, uid_t uid, gid_t gid) {
  if (int err = Take({Op::kFchown, "", "", fd})) return SysResult::Fail(err);
  return DefaultFileSystem()->fchown(fd, uid, gid);
}

SysResult FakeFileSystem::fsync(int fd) {
  if (int err = Take({Op::kFsync, "", "", fd})) return SysResult::Fail(err);
  return DefaultFileSystem()->fsync(fd);
}

SysResult FakeFileSystem::rename(const std::string& from, const std::string& to) {
  if (int err = Take({Op::kRename, from, to, -1})) return SysResult::Fail(err);
  return DefaultFileSystem()->rename(from, to);
}

SysResult FakeFileSystem::unlink(const std::string& path) {
  if (int err = Take({Op::kUnlink, path, "", -1})) return SysResult::Fail(err);
  return DefaultFileSystem()->unlink(path);
}

SysResult FakeFileSystem::close(int fd) {
  if (int err = Take({Op::kClose, "", "", fd})) {
    // close(2) releases the descriptor even when it reports an error; do the
    // same so that an injected failure does not leak it.
    DefaultFileSystem()->close(fd).IgnoreError();
    return SysResult::Fail(err);
  }
  return DefaultFileSystem()->close(fd);
}

SysResult FakeFileSystem::lstat(const std::string& path, struct stat* st) {
  if (int err = Take({Op::kLstat, path, "", -1})) return SysResult::Fail(err);
  return DefaultFileSystem()->lstat(path, st);
}

SysResult FakeFileSystem::open_tmpfile(const std::string& dir, mode_t mode) {
  if (int err = Take({Op::kOpenTmpfile, dir, "", -1})) return SysResult::Fail(err);
  SysResult r = DefaultFileSystem()->open_tmpfile(dir, mode);
  std::lock_guard<std::mutex> lock(mu_);
  calls_.back().fd = static_cast<int>(r.value);
  return r;
}

SysResult FakeFileSystem::link_fd(int fd, const std::string& to) {
  // The new name is logged as the path, and the second name stays empty, unlike in rename.
  if (int err = Take({Op::kLinkFd, to, "", fd})) return SysResult::Fail(err);
  return DefaultFileSystem()->link_fd(fd, to);
}

SysResult FakeFileSystem::flock(int fd, int operation) {
  if (int err = Take({Op::kFlock, "", "", fd})) return SysResult::Fail(err);
  return DefaultFileSystem()->flock(fd, operation);
}

SysResult FakeFileSystem::list_directory(const std::string& dir, std::vector<std::string>* names) {
  // An injected failure returns before the real call, so *names keeps its old contents.
  if (int err = Take({Op::kListDirectory, dir, "", -1})) return SysResult::Fail(err);
  return DefaultFileSystem()->list_directory(dir, names);
}

}  // namespace kestrune
