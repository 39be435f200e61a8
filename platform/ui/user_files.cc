#include "platform/ui/user_files.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/plist/property_list.h"

namespace kestrune {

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

const UserPlist* UserPlist::Find(std::string_view key) const {
  if (type_ != Type::kDictionary) return nullptr;
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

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

// The notifier's files go through the platform's property-list service, which
// guards libplist (NUL bytes, deep nesting, byte-order mark); this only maps
// its values to and from the notifier's plain value type.
std::optional<UserPlist> FromPlist(const Plist& node) {
  switch (node.type()) {
    case Plist::Type::kString:
      return UserPlist::String(node.string_value());
    case Plist::Type::kInteger: {
      int64_t v = 0;
      if (!node.GetSInt64(&v)) v = static_cast<int64_t>(node.integer_bits());
      return UserPlist::Integer(v);
    }
    case Plist::Type::kReal:
      return UserPlist::Real(node.real_value());
    case Plist::Type::kBoolean:
      return UserPlist::Boolean(node.boolean_value());
    case Plist::Type::kData:
      return UserPlist::Data(node.data_value());
    case Plist::Type::kDate: {
      double t = node.real_value();
      double whole = std::floor(t);
      return UserPlist::Date(static_cast<int32_t>(whole),
                             static_cast<int32_t>(std::lround((t - whole) * 1e6)));
    }
    case Plist::Type::kArray: {
      std::vector<UserPlist> items;
      for (const PlistRef& item : node.array()) {
        auto v = FromPlist(*item);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return UserPlist::Array(std::move(items));
    }
    case Plist::Type::kDictionary: {
      UserPlist dict = UserPlist::Dictionary();
      for (const auto& [key, item] : node.dictionary()) {
        auto v = FromPlist(*item);
        if (!v) return std::nullopt;
        dict.Set(key, std::move(*v));
      }
      return dict;
    }
  }
  return std::nullopt;
}

PlistRef ToPlist(const UserPlist& v) {
  switch (v.type()) {
    case UserPlist::Type::kString:
      return Plist::NewString(v.text());
    case UserPlist::Type::kInteger:
      return Plist::NewInteger(v.integer());
    case UserPlist::Type::kReal:
      return Plist::NewReal(v.real());
    case UserPlist::Type::kBoolean:
      return Plist::NewBoolean(v.boolean());
    case UserPlist::Type::kData:
      return Plist::NewData(v.text());
    case UserPlist::Type::kDate:
      return Plist::NewDate(v.date().first + v.date().second / 1e6);
    case UserPlist::Type::kArray: {
      PlistRef a = Plist::NewArray();
      for (const auto& item : v.items()) a->Append(ToPlist(item));
      return a;
    }
    case UserPlist::Type::kDictionary: {
      PlistRef d = Plist::NewDictionary();
      for (const auto& [k, item] : v.entries()) d->Set(k, ToPlist(item));
      return d;
    }
  }
  return Plist::NewDictionary();
}

}  // namespace

std::optional<UserPlist> ParseXmlPropertyList(std::string_view bytes) {
  PlistRef node = DefaultPropertyListService()->CFPropertyListCreateWithData(bytes);
  if (node == nullptr) return std::nullopt;
  return FromPlist(*node);
}

std::string XmlPropertyListText(const UserPlist& value) {
  std::string xml;
  DefaultPropertyListService()->CFPropertyListCreateData(*ToPlist(value), &xml);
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

  std::optional<UserPlist> readPropertyList(const std::string& path) override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, n);
      if (bytes.size() > kMaxPlistFile) {
        ok = false;
        break;
      }
    }
    close(fd);
    if (!ok) return std::nullopt;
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

  bool writePropertyList(const std::string& path, const UserPlist& value) override {
    std::string text = XmlPropertyListText(value);
    std::string tmp = path + ".XXXXXX";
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
      p += n;
      left -= n;
    }
    // The file is readable by its owner like any preferences file; fsync
    // before the rename so a crash leaves the old or the new file whole.
    if (ok) ok = fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
  }
};

}  // namespace

UserFiles* DefaultUserFiles() {
  static LinuxUserFiles files;
  return &files;
}

}  // namespace kestrune
