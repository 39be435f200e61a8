// The user's preferences store (NSUserDefaults) of one application domain.
// The Linux store is the XML property list
// ~/Library/Preferences/<domain>.plist, read once when the store is made and
// written whole and atomically by synchronize; the fake keeps the values in
// memory and counts synchronizations.
// The fake is in user_defaults_fake.h (library platform_ui_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_UI_USER_DEFAULTS_H_
#define KESTRUNE_PLATFORM_UI_USER_DEFAULTS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui/user_files.h"

namespace kestrune {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // integerForKey: the integer stored under `key`; 0 when the key is missing
  // or its value is not an integer (a text, a boolean, a real, ...).
  virtual int64_t integerForKey(const std::string& key) = 0;
  // setInteger:forKey: stores the value in memory; it reaches storage with
  // the next synchronize.
  virtual void setInteger(int64_t value, const std::string& key) = 0;
  // synchronize: writes pending changes to storage. True when nothing was
  // pending or the write succeeded; false (logged) when it failed, and the
  // changes stay pending for the next call.
  virtual bool synchronize() = 0;
  // Where a stored file that could not be read was moved aside when the
  // store was made (so that the user can be told once); empty when there
  // was none.
  virtual std::string brokenFileKeptAt() const = 0;
};

// The standard store of the application `domain` (for instance
// "com.corvitan.KestruneNotify"), in the home folder that `files` names.
// Values of other keys and other types in the file are kept and written
// back. A missing or corrupt file reads as an empty store; a corrupt one is
// first moved aside to <file>.unreadable (replacing an older one; logged,
// and named by brokenFileKeptAt), else the next synchronize with pending
// changes replaces it. Thread-safe; `files` is
// borrowed and must outlive the store.
class PlistUserDefaults : public UserDefaults {
 public:
  PlistUserDefaults(UserFiles* files, const std::string& domain);
  int64_t integerForKey(const std::string& key) override;
  void setInteger(int64_t value, const std::string& key) override;
  bool synchronize() override;
  std::string brokenFileKeptAt() const override { return kept_at_; }
  // The file this store reads and writes.
  const std::string& path() const { return path_; }

 private:
  UserFiles* files_;
  std::string path_;
  std::mutex mu_;
  PlistRef values_ = Plist::NewDictionary();  // owned by this store alone
  bool dirty_ = false;
  std::string kept_at_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_USER_DEFAULTS_H_
