// The fake of user_files.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_UI_USER_FILES_FAKE_H_
#define KESTRUNE_PLATFORM_UI_USER_FILES_FAKE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/user_files.h"

namespace kestrune {

// Keeps files in memory. Thread-safe.
class FakeUserFiles : public UserFiles {
 public:
  std::string home = "/home/user";
  // Paths whose creation or writing fails; a write to a path fails also when
  // its folder was not created.
  std::set<std::string> failing_dirs;
  std::set<std::string> failing_writes;
  // Sources whose move fails.
  std::set<std::string> failing_moves;

  void PutFile(const std::string& path, std::string bytes);
  std::optional<std::string> FileBytes(const std::string& path) const;
  bool DirExists(const std::string& path) const;
  int writes() const;

  std::string NSHomeDirectory() override;
  bool createDirectoryAtPath(const std::string& path, NSError* error) override;
  PlistRef readPropertyList(const std::string& path) override;
  bool fileExistsAtPath(const std::string& path) override;
  bool moveItemAtPath(const std::string& from, const std::string& to, NSError* error) override;
  bool writePropertyList(const std::string& path, const Plist& value) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  int writes_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_USER_FILES_FAKE_H_
