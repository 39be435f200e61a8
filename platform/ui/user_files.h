// The user's own files, under the Foundation names the notifier uses: the
// home folder, folder creation, and XML property-list files read whole and
// written atomically. The Linux implementation follows HOME (never the root
// prefix) and reads and writes property lists with libplist; the fake keeps
// the files in memory and can fail any step.
// The fake is in user_files_fake.h (library platform_ui_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_UI_USER_FILES_H_
#define KESTRUNE_PLATFORM_UI_USER_FILES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// A failure to show the user (presentError:) or to log.
struct NSError {
  int code = 0;                      // errno of the failing call, or 0
  std::string localizedDescription;  // one line, e.g. "mkdir /x/y: Not a directory"
};

// One property-list value: a text, an integer, a real, a boolean, data, a
// date, an array or a dictionary (keys kept in file order). Plain value type.
class UserPlist {
 public:
  enum class Type { kString, kInteger, kReal, kBoolean, kData, kDate, kArray, kDictionary };
  using Entries = std::vector<std::pair<std::string, UserPlist>>;

  UserPlist() : type_(Type::kDictionary) {}
  static UserPlist String(std::string text);
  static UserPlist Integer(int64_t value);
  static UserPlist Real(double value);
  static UserPlist Boolean(bool value);
  static UserPlist Data(std::string bytes);
  static UserPlist Date(int32_t seconds, int32_t micros);
  static UserPlist Array(std::vector<UserPlist> items = {});
  static UserPlist Dictionary(Entries entries = {});

  Type type() const { return type_; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_integer() const { return type_ == Type::kInteger; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_dictionary() const { return type_ == Type::kDictionary; }

  // Text of a string, bytes of data; empty for the other types.
  const std::string& text() const { return text_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  bool boolean() const { return boolean_; }
  std::pair<int32_t, int32_t> date() const { return {date_sec_, date_usec_}; }
  const std::vector<UserPlist>& items() const { return items_; }
  std::vector<UserPlist>& mutable_items() { return items_; }
  const Entries& entries() const { return entries_; }

  // Dictionary access: the value under `key`, or null when absent (or when
  // this is no dictionary). Set replaces an existing key in place, else appends.
  const UserPlist* Find(std::string_view key) const;
  void Set(std::string_view key, UserPlist value);

  // Same type and equal contents; dictionaries compare as maps (key order
  // does not matter), texts compare byte for byte.
  bool operator==(const UserPlist& other) const;

 private:
  Type type_;
  std::string text_;
  int64_t integer_ = 0;
  double real_ = 0;
  bool boolean_ = false;
  int32_t date_sec_ = 0, date_usec_ = 0;
  std::vector<UserPlist> items_;
  Entries entries_;
};

// Parses an XML property list. Nothing for bytes that are not one (also for
// a body with a NUL byte, or nesting deeper than 64 levels, which the parser
// library cannot take safely); a leading UTF-8 byte-order mark is dropped.
std::optional<UserPlist> ParseXmlPropertyList(std::string_view bytes);

// The XML property-list text (version 1.0) of `value`.
std::string XmlPropertyListText(const UserPlist& value);

class UserFiles {
 public:
  virtual ~UserFiles() = default;

  // NSHomeDirectory: HOME, or the password database's home folder when HOME
  // is unset or empty, without a trailing "/".
  virtual std::string NSHomeDirectory() = 0;

  // createDirectoryAtPath:withIntermediateDirectories:YES attributes:nil:
  // true when the folder exists afterwards (also when it existed before); on
  // failure false with `*error` filled (error may be null).
  virtual bool createDirectoryAtPath(const std::string& path, NSError* error) = 0;

  // Reads the property list in the file at `path`: nothing when the file is
  // missing, unreadable, larger than 16 MiB or not a property list.
  virtual std::optional<UserPlist> readPropertyList(const std::string& path) = 0;

  // fileExistsAtPath: whether anything (a file, a folder, a link) is at
  // `path`.
  virtual bool fileExistsAtPath(const std::string& path) = 0;

  // moveItemAtPath:toPath:error: renames `from` to `to` in the same file
  // system, replacing a file at `to`. On failure false with `*error` filled
  // (error may be null) and nothing moved.
  virtual bool moveItemAtPath(const std::string& from, const std::string& to, NSError* error) = 0;

  // writeToFile:atomically:YES: writes the XML text to a temporary file in
  // the same folder and renames it over `path`, so a reader sees the old
  // file or the new one, never a part. False on failure (nothing replaced;
  // the folder must exist).
  virtual bool writePropertyList(const std::string& path, const UserPlist& value) = 0;
};

// The real file system. Lives for the life of the process; thread-safe.
UserFiles* DefaultUserFiles();

// Appends a path component with one "/" between (stringByAppendingPathComponent:).
std::string AppendPathComponent(std::string_view base, std::string_view component);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_USER_FILES_H_
