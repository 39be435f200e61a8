#include "install_tool/file_transaction.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {

namespace {

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Makes a hard link to `target` under a fresh hidden name beside it, so that
// the old file survives the rename that replaces it.
int LinkBackup(const std::string& target, std::string* backup) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".old-%d-%d", static_cast<int>(getpid()), attempt);
    std::string name = Dirname(target) + "/." + Basename(target) + suffix;
    if (link(target.c_str(), name.c_str()) == 0) {
      *backup = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

FileTransaction::~FileTransaction() {
  if (applied_) Rollback();
  for (Entry& entry : entries_) {
    if (!entry.temp.empty()) unlink(entry.temp.c_str());
  }
}

int FileTransaction::StageContent(const std::string& target, std::string_view content,
                                  mode_t mode) {
  return Stage(target, -1, content, mode);
}

int FileTransaction::StageCopy(const std::string& target, int source_fd, mode_t mode) {
  return Stage(target, source_fd, {}, mode);
}

int FileTransaction::Stage(const std::string& target, int source_fd, std::string_view content,
                           mode_t mode) {
  if (SysResult r = MakeParentDirs(target); !r.ok()) return r.error;
  std::string temp = Dirname(target) + "/." + Basename(target) + ".new-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (source_fd >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(source_fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      if ((err = WriteAll(fd, buf, static_cast<size_t>(n))) != 0) break;
    }
  } else {
    err = WriteAll(fd, content.data(), content.size());
  }
  // The mode is set explicitly: mkostemp makes 0600 and the umask must not
  // narrow what the caller asked for.
  if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return err;
  }
  entries_.push_back(Entry{target, temp, "", false});
  return 0;
}

int FileTransaction::Apply() {
  applied_ = true;
  for (Entry& entry : entries_) {
    struct stat st;
    int err = 0;
    if (lstat(entry.target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) err = EISDIR;
      else err = LinkBackup(entry.target, &entry.backup);
    } else if (errno != ENOENT) {
      err = errno;
    }
    // rename replaces the target in one step: a reader sees the old file or
    // the new one, never none.
    if (err == 0 && rename(entry.temp.c_str(), entry.target.c_str()) != 0) err = errno;
    if (err != 0) {
      if (!entry.backup.empty()) {
        unlink(entry.backup.c_str());
        entry.backup.clear();
      }
      Rollback();
      return err;
    }
    entry.temp.clear();
    entry.applied = true;
  }
  return 0;
}

void FileTransaction::Rollback() {
  applied_ = false;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& entry = *it;
    if (!entry.applied) continue;
    if (!entry.backup.empty()) {
      if (rename(entry.backup.c_str(), entry.target.c_str()) != 0) {
        NSLog("Could not restore %s: %s", entry.target.c_str(), strerror(errno));
      }
    } else if (unlink(entry.target.c_str()) != 0 && errno != ENOENT) {
      NSLog("Could not remove %s: %s", entry.target.c_str(), strerror(errno));
    }
    entry.backup.clear();
    entry.applied = false;
  }
}

void FileTransaction::Finish() {
  applied_ = false;
  for (Entry& entry : entries_) {
    if (!entry.backup.empty()) unlink(entry.backup.c_str());
    entry.backup.clear();
    entry.applied = false;
  }
}

}  // namespace kestrune
