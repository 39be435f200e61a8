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

#include "platform/plist/property_list.h"

namespace kestrune {

// A failure to show the user (presentError:) or to log.
struct NSError {
  int code = 0;                      // errno of the failing call, or 0
  std::string localizedDescription;  // one line, e.g. "mkdir /x/y: Not a directory"
};

// The user's files hold property-list values (platform/plist/property_list.h);
// a dictionary has its keys in byte order, in memory and in the file.

// Parses an XML property list through the property-list service. Null for
// bytes that are not one (also for a body with a NUL byte, or nesting deeper
// than kPlistMaxDepth, which the parser library cannot take safely); a
// leading UTF-8 byte-order mark is dropped. A new value owned by the caller.
PlistRef ParseXmlPropertyList(std::string_view bytes);

// The XML property-list text (version 1.0) of `value`; empty when it cannot
// be written (see CFPropertyListCreateData).
std::string XmlPropertyListText(const Plist& value);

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

  // Reads the property list in the file at `path`: a new value owned by the
  // caller, or null when the file is missing, unreadable, larger than 16 MiB
  // or not a property list, and when it is no regular file (a FIFO, a
  // device, a folder), which is never waited on and is logged.
  virtual PlistRef readPropertyList(const std::string& path) = 0;

  // fileExistsAtPath: whether anything (a file, a folder, a link) is at
  // `path`.
  virtual bool fileExistsAtPath(const std::string& path) = 0;

  // moveItemAtPath:toPath:error: renames `from` to `to` in the same file
  // system, replacing a file at `to`. On failure false with `*error` filled
  // (error may be null) and nothing moved.
  virtual bool moveItemAtPath(const std::string& from, const std::string& to, NSError* error) = 0;

  // writeToFile:atomically:YES: writes the XML text through
  // WriteFileAtomically (platform/base/file_system.h), so a reader sees the
  // old file or the new one, never a part, and a killed writer leaves no
  // temporary behind that the next write does not remove. A new file gets
  // mode 0644; one that exists keeps its mode and owner. False on failure
  // (nothing replaced; the folder must exist).
  virtual bool writePropertyList(const std::string& path, const Plist& value) = 0;
};

// The real file system. Lives for the life of the process; thread-safe.
UserFiles* DefaultUserFiles();

// Appends a path component with one "/" between (stringByAppendingPathComponent:).
std::string AppendPathComponent(std::string_view base, std::string_view component);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_USER_FILES_H_
