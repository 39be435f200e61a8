// The user's preferences store (NSUserDefaults) of one application domain.
// The Linux store is the XML property list
// ~/Library/Preferences/<domain>.plist, read once when the store is made and
// written whole and atomically by synchronize; the fake keeps the values in
// memory and counts synchronizations.
#ifndef KESTRUNE_PLATFORM_USER_DEFAULTS_H_
#define KESTRUNE_PLATFORM_USER_DEFAULTS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/user_files.h"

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
};

// The standard store of the application `domain` (for instance
// "com.corvitan.KestruneNotify"), in the home folder that `files` names.
// Values of other keys and other types in the file are kept and written
// back. A missing or corrupt file reads as an empty store; the next
// synchronize with pending changes replaces it. Thread-safe; `files` is
// borrowed and must outlive the store.
class PlistUserDefaults : public UserDefaults {
 public:
  PlistUserDefaults(UserFiles* files, const std::string& domain);
  int64_t integerForKey(const std::string& key) override;
  void setInteger(int64_t value, const std::string& key) override;
  bool synchronize() override;
  // The file this store reads and writes.
  const std::string& path() const { return path_; }

 private:
  UserFiles* files_;
  std::string path_;
  std::mutex mu_;
  UserPlist values_;
  bool dirty_ = false;
};

// In-memory store for tests. Thread-safe.
class FakeUserDefaults : public UserDefaults {
 public:
  // Stores a value of any type, as a file could hold it.
  void Put(const std::string& key, UserPlist value);
  // The stored values as of the last synchronize.
  std::map<std::string, int64_t> synchronized_integers() const;
  bool Has(const std::string& key) const;
  int synchronize_calls() const;
  // Forgets every value and count.
  void Clear();
  bool fail_synchronize = false;

  int64_t integerForKey(const std::string& key) override;
  void setInteger(int64_t value, const std::string& key) override;
  bool synchronize() override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, UserPlist> values_;
  std::map<std::string, int64_t> synced_;
  int syncs_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_USER_DEFAULTS_H_
