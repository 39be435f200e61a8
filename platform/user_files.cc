/*
 * Turns property lists into UserPlist values and back through libplist, and stores them in files
 * on Linux or in an in-memory fake. Reading takes bytes through the checks in ParseXmlPropertyList
 * to a library tree, which FromNode copies into values that hold no library memory. Writing builds
 * such a tree with ToNode and prints it as XML. The Linux store replaces a file by renaming a
 * finished temporary over it. The fake uses the same parser and writer, and one mutex guards its
 * maps and its write count.
 */
#include "platform/user_files.h"

#include <errno.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace kestrune {

// Like the other factories, sets the type and the field that belongs to it; the type then decides
// which field counts in comparison and writing.
UserPlist UserPlist::String(std::string text) {
  UserPlist v;
  v.type_ = Type::kString;
  v.text_ = std::move(text);
  return v;
}
UserPlist UserPlist::Integer(int64_t value) {
  UserPlist v;
  v.type_ = Type::kInteger;
  v.integer_ = value;
  return v;
}
UserPlist UserPlist::Real(double value) {
  UserPlist v;
  v.type_ = Type::kReal;
  v.real_ = value;
  return v;
}
UserPlist UserPlist::Boolean(bool value) {
  UserPlist v;
  v.type_ = Type::kBoolean;
  v.boolean_ = value;
  return v;
}
UserPlist UserPlist::Data(std::string bytes) {
  UserPlist v;
  v.type_ = Type::kData;
  // Bytes share text_ with strings, so only type_ tells the two apart.
  v.text_ = std::move(bytes);
  return v;
}
UserPlist UserPlist::Date(int32_t seconds, int32_t micros) {
  UserPlist v;
  v.type_ = Type::kDate;
  v.date_sec_ = seconds;
  v.date_usec_ = micros;
  return v;
}
UserPlist UserPlist::Array(std::vector<UserPlist> items) {
  UserPlist v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}
UserPlist UserPlist::Dictionary(Entries entries) {
  UserPlist v;
  v.type_ = Type::kDictionary;
  v.entries_ = std::move(entries);
  return v;
}

// Searches in entry order. The pointer refers into entries_, so a later Set that adds a key can
// leave it dangling.
const UserPlist* UserPlist::Find(std::string_view key) const {
  if (type_ != Type::kDictionary) return nullptr;
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Replaces a value in its place, so the order of keys stays; a new key goes to the end. On a value
// that is no dictionary it does nothing.
void UserPlist::Set(std::string_view key, UserPlist value) {
  if (type_ != Type::kDictionary) return;
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// Values of different types are never equal, so the integer 1 differs from the real 1.0 and from
// true.
bool UserPlist::operator==(const UserPlist& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::kString:
    case Type::kData:
      return text_ == o.text_;
    case Type::kInteger:
      return integer_ == o.integer_;
    case Type::kReal:
      return real_ == o.real_;
    case Type::kBoolean:
      return boolean_ == o.boolean_;
    case Type::kDate:
      return date_sec_ == o.date_sec_ && date_usec_ == o.date_usec_;
    case Type::kArray:
      return items_ == o.items_;
    case Type::kDictionary: {
      // Order does not matter: with distinct keys, equal sizes and a match for each entry here
      // mean that the other side has no extra key.
      if (entries_.size() != o.entries_.size()) return false;
      for (const auto& [k, v] : entries_) {
        const UserPlist* other = o.Find(k);
        if (other == nullptr || !(*other == v)) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

// Lets PlistPtr free a whole library tree on every return path. Nodes inside a tree belong to it
// and must not get a PlistPtr of their own.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Limits both the scan of the text and the recursion in FromNode.
constexpr int kMaxDepth = 64;

// The library's free and writer recurse; refuse bodies that nest deeper than
// kMaxDepth before it sees them. Counting opening container tags is enough:
// "<array>" and "<dict>" open, their end tags and empty forms do not.
bool NestingWithinLimit(std::string_view bytes) {
  int depth = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '<') continue;
    std::string_view rest = bytes.substr(i + 1);
    bool closing = !rest.empty() && rest[0] == '/';
    // With the slash gone, end tags match the same names as start tags.
    if (closing) rest.remove_prefix(1);
    bool container = rest.starts_with("array") || rest.starts_with("dict");
    if (!container) continue;
    size_t end = rest.find('>');
    // For "<array/>" rest is "array/>", the ">" is at 6 and the "/" at 5, so the tag opens nothing
    // and depth stays.
    bool empty_form = end != std::string_view::npos && end > 0 && rest[end - 1] == '/';
    if (closing) {
      // 64 open containers pass; the next one makes depth 65 and the body is refused.
      --depth;
    } else if (!empty_form && ++depth > kMaxDepth) {
      return false;
    }
  }
  return true;
}

// Copies a library node and all below it into a value of our own; the node stays with its tree.
// One child that cannot be converted makes the whole result empty, so no caller gets a partial
// list.
std::optional<UserPlist> FromNode(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      UserPlist v = UserPlist::String(s != nullptr ? s : "");
      // The library hands out a copy of the string, which is ours to free once the value has its
      // own.
      free(s);
      return v;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The cast keeps the 64 bits, so 18446744073709551614 becomes -2; ToNode does the reverse.
      return UserPlist::Integer(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return UserPlist::Real(d);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return UserPlist::Boolean(b != 0);
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      // Data may contain NUL bytes, so the length decides where it ends.
      UserPlist v = UserPlist::Data(std::string(d != nullptr ? d : "", d != nullptr ? len : 0));
      free(d);
      return v;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return UserPlist::Date(sec, usec);
    }
    case PLIST_ARRAY: {
      std::vector<UserPlist> items;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = FromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return UserPlist::Array(std::move(items));
    }
    case PLIST_DICT: {
      UserPlist dict = UserPlist::Dictionary();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        // A null value marks the end of the dictionary.
        if (val == nullptr) {
          free(key);
          break;
        }
        auto v = FromNode(val, depth + 1);
        std::string k = key != nullptr ? key : "";
        // Freed before v is checked, so the failing path does not leak the key. The iterator is
        // freed on both ways out for the same reason.
        free(key);
        if (!v) {
          free(it);
          return std::nullopt;
        }
        dict.Set(k, std::move(*v));
      }
      free(it);
      return dict;
    }
    default:
      return std::nullopt;
  }
}

// Builds a new library tree that the caller must free. Adding a child to an array or dictionary
// hands it to the parent, so only the root is freed.
plist_t ToNode(const UserPlist& v) {
  switch (v.type()) {
    case UserPlist::Type::kString:
      return plist_new_string(v.text().c_str());
    case UserPlist::Type::kInteger:
      return plist_new_uint(static_cast<uint64_t>(v.integer()));
    case UserPlist::Type::kReal:
      return plist_new_real(v.real());
    case UserPlist::Type::kBoolean:
      return plist_new_bool(v.boolean() ? 1 : 0);
    case UserPlist::Type::kData:
      return plist_new_data(v.text().data(), v.text().size());
    case UserPlist::Type::kDate:
      return plist_new_date(v.date().first, v.date().second);
    case UserPlist::Type::kArray: {
      plist_t a = plist_new_array();
      for (const auto& item : v.items()) plist_array_append_item(a, ToNode(item));
      return a;
    }
    case UserPlist::Type::kDictionary: {
      plist_t d = plist_new_dict();
      for (const auto& [k, item] : v.entries()) plist_dict_set_item(d, k.c_str(), ToNode(item));
      return d;
    }
  }
  return plist_new_dict();
}

}  // namespace

// The checks run before the library sees the bytes, and their order matters: the mark is removed
// first, so a body of nothing but a mark counts as empty.
std::optional<UserPlist> ParseXmlPropertyList(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // The library takes a 32-bit length; a larger size would be cut by the cast below.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (!NestingWithinLimit(bytes)) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  // The result is judged by the tree and not by the return code: no tree, no list.
  if (raw == nullptr) return std::nullopt;
  PlistPtr node(raw);
  return FromNode(node.get(), 0);
}

std::string XmlPropertyListText(const UserPlist& value) {
  PlistPtr node(ToNode(value));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node.get(), &xml, &len);
  // Copied before the library's buffer is freed; no buffer gives an empty string.
  std::string text(xml != nullptr ? xml : "", xml != nullptr ? len : 0);
  if (xml != nullptr) plist_to_xml_free(xml);
  return text;
}

std::string AppendPathComponent(std::string_view base, std::string_view component) {
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  // A base of "/" keeps its slash and gets no second one, so "/" and "x" give "/x". An empty base
  // also gives "/x".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

namespace {

// 16 times 1048576, that is 16777216 bytes.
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
        // pw_dir points into buf, so it is copied while buf still exists.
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
      // Stops at each slash and at the end: "/a/b" tries "/a" at 2 and "/a/b" at 4. Starting at 1
      // skips the root.
      if (pos != path.size() && path[pos] != '/') continue;
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0755) == 0) continue;
      // Saved at once, because the stat below can overwrite errno.
      int err = errno;
      struct stat st;
      // stat follows links, so a link to a folder counts as a folder.
      if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // "File exists" would mislead here: what is wrong is that the thing in the way is no folder.
      if (err == EEXIST) err = ENOTDIR;
      if (error != nullptr) *error = ErrorFor("mkdir", part, err);
      return false;
    }
    return true;
  }

  std::optional<UserPlist> readPropertyList(const std::string& path) override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      // A signal interrupted the read before it got any data, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, n);
      // Checked after each block, so a file of exactly the limit passes and memory use exceeds the
      // limit by 64 KiB at most.
      if (bytes.size() > kMaxPlistFile) {
        ok = false;
        break;
      }
    }
    close(fd);
    // What was read before an error or past the limit is dropped, never parsed as if it were the
    // whole file.
    if (!ok) return std::nullopt;
    return ParseXmlPropertyList(bytes);
  }

  bool writePropertyList(const std::string& path, const UserPlist& value) override {
    std::string text = XmlPropertyListText(value);
    // In the target's own folder, because rename cannot move a file to another file system.
    std::string tmp = path + ".XXXXXX";
    // Replaces the X's in tmp with the name it chose, which rename and unlink need below.
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = true;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      // A write may take only part of the data; the loop goes on with the rest.
      p += n;
      left -= n;
    }
    // The file is readable by its owner like any preferences file; fsync
    // before the rename so a crash leaves the old or the new file whole.
    if (ok) ok = fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    // Closing can report a late write error, so it comes before the rename and can still prevent
    // it.
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    // Whatever step failed, the temporary goes and the file at path has not been replaced.
    if (!ok) unlink(tmp.c_str());
    return ok;
  }
};

// "/a/b" gives "/a" and "/a" gives "/"; without a slash the result is empty.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

UserFiles* DefaultUserFiles() {
  // Created on the first call, once even when threads race; it has no fields, so callers share no
  // state through it.
  static LinuxUserFiles files;
  return &files;
}

void FakeUserFiles::PutFile(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = std::move(bytes);
  // Makes the file's folder known, since writePropertyList refuses paths whose parent is not in
  // dirs_.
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
  // Looked up by exact path: a failing "/a" does not stop the creation of "/a/b".
  if (failing_dirs.count(path)) {
    if (error != nullptr) *error = ErrorFor("mkdir", path, EACCES);
    return false;
  }
  dirs_.insert(path);
  return true;
}

std::optional<UserPlist> FakeUserFiles::readPropertyList(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // Parses the stored bytes on each call, so a bad body given to PutFile fails here as it would
  // from disk.
  return ParseXmlPropertyList(it->second);
}

bool FakeUserFiles::writePropertyList(const std::string& path, const UserPlist& value) {
  std::lock_guard<std::mutex> lock(mu_);
  // A refused write leaves the old bytes and the count unchanged.
  if (failing_writes.count(path) || !dirs_.count(ParentOf(path))) return false;
  files_[path] = XmlPropertyListText(value);
  ++writes_;
  return true;
}

}  // namespace kestrune
