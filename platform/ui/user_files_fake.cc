/*
 * Stands in for the user's files with a map from path to bytes and a set of folders, both guarded
 * by one mutex. Property lists pass through the real parser and writer, so tests meet the same
 * format rules as with real files. The failing sets are looked up by exact path and make single
 * steps fail.
 */
#include "platform/ui/user_files_fake.h"

#include <errno.h>
#include <string.h>

namespace kestrune {
namespace {

NSError ErrorFor(const char* call, const std::string& path, int err) {
  return NSError{err, std::string(call) + " " + path + ": " + strerror(err)};
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void FakeUserFiles::PutFile(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = std::move(bytes);
  // Adds the direct parent only, so that a later write beside this file is accepted. The write
  // count stays as it is.
  dirs_.insert(ParentOf(path));
}

std::optional<std::string> FakeUserFiles::FileBytes(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool FakeUserFiles::DirExists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return dirs_.count(path) != 0;
}

int FakeUserFiles::writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

std::string FakeUserFiles::NSHomeDirectory() {
  std::lock_guard<std::mutex> lock(mu_);
  return home;
}

bool FakeUserFiles::createDirectoryAtPath(const std::string& path, NSError* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failing_dirs.count(path)) {
    if (error != nullptr) *error = ErrorFor("mkdir", path, EACCES);
    return false;
  }
  // Folders above this one are not recorded, so DirExists on them stays false unless they were
  // added themselves.
  dirs_.insert(path);
  return true;
}

PlistRef FakeUserFiles::readPropertyList(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  return ParseXmlPropertyList(it->second);
}

bool FakeUserFiles::fileExistsAtPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.count(path) != 0 || dirs_.count(path) != 0;
}

bool FakeUserFiles::moveItemAtPath(const std::string& from, const std::string& to,
                                   NSError* error) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(from);
  // A missing source is reported before a planned failure, so failing_moves matters only for files
  // that exist. Folders are not in files_ and give ENOENT.
  int err = it == files_.end() ? ENOENT : failing_moves.count(from) ? EACCES : 0;
  if (err != 0) {
    if (error != nullptr) *error = ErrorFor("rename", from, err);
    return false;
  }
  files_[to] = std::move(it->second);
  files_.erase(from);
  return true;
}

bool FakeUserFiles::writePropertyList(const std::string& path, const Plist& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failing_writes.count(path) || !dirs_.count(ParentOf(path))) return false;
  std::string text = XmlPropertyListText(value);
  // Returns before the map is touched, so the old bytes stay and the write is not counted.
  if (text.empty()) return false;
  files_[path] = std::move(text);
  ++writes_;
  return true;
}

}  // namespace kestrune
