#include "platform/ui/user_files.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/base/file_system.h"
#include "platform/base/log.h"
#include "platform/plist/property_list.h"

namespace kestrune {

PlistRef ParseXmlPropertyList(std::string_view bytes) {
  return DefaultPropertyListService()->CFPropertyListCreateWithData(bytes);
}

std::string XmlPropertyListText(const Plist& value) {
  std::string xml;
  DefaultPropertyListService()->CFPropertyListCreateData(value, &xml);
  return xml;
}

std::string AppendPathComponent(std::string_view base, std::string_view component) {
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

namespace {

constexpr size_t kMaxPlistFile = 16u << 20;

NSError ErrorFor(const char* call, const std::string& path, int err) {
  return NSError{err, std::string(call) + " " + path + ": " + strerror(err)};
}

class LinuxUserFiles : public UserFiles {
 public:
  std::string NSHomeDirectory() override {
    const char* home = getenv("HOME");
    std::string h;
    if (home != nullptr && *home != '\0') {
      h = home;
    } else {
      struct passwd pw, *result = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result != nullptr) {
        h = pw.pw_dir;
      }
    }
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h;
  }

  bool createDirectoryAtPath(const std::string& path, NSError* error) override {
    if (path.empty()) {
      if (error != nullptr) *error = ErrorFor("mkdir", path, ENOENT);
      return false;
    }
    // Create each missing component in turn; an existing folder is fine, an
    // existing file of another kind is an error.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      if (pos != path.size() && path[pos] != '/') continue;
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0755) == 0) continue;
      int err = errno;
      struct stat st;
      if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (err == EEXIST) err = ENOTDIR;
      if (error != nullptr) *error = ErrorFor("mkdir", part, err);
      return false;
    }
    return true;
  }

  PlistRef readPropertyList(const std::string& path) override {
    // Read whole, and only from a regular file: a FIFO or a device in the
    // file's place would otherwise hold the caller (the notifier at start)
    // in open or read for as long as nobody writes to it.
    std::string bytes;
    SysResult r = ReadWholeFile(DefaultFileSystem(), path, kMaxPlistFile, &bytes);
    if (!r.ok()) {
      if (r.error == EINVAL || r.error == EISDIR) {
        NSLog("cannot read %s: it is not a regular file, and is not read", path.c_str());
      }
      return nullptr;
    }
    return ParseXmlPropertyList(bytes);
  }

  bool fileExistsAtPath(const std::string& path) override {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  bool moveItemAtPath(const std::string& from, const std::string& to, NSError* error) override {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (error != nullptr) *error = ErrorFor("rename", from, errno);
    return false;
  }

  bool writePropertyList(const std::string& path, const Plist& value) override {
    // A value that cannot be written (too deep, a string that is no UTF-8)
    // must not replace the file with an empty one.
    std::string text = XmlPropertyListText(value);
    if (text.empty()) return false;
    // A new file is readable by its owner like any preferences file; one that
    // exists keeps its mode and owner.
    return WriteFileAtomically(DefaultFileSystem(), path, text, 0644, nullptr).ok();
  }
};

}  // namespace

UserFiles* DefaultUserFiles() {
  static LinuxUserFiles files;
  return &files;
}

}  // namespace kestrune
