// The fake of user_defaults.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_UI_USER_DEFAULTS_FAKE_H_
#define KESTRUNE_PLATFORM_UI_USER_DEFAULTS_FAKE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui/user_defaults.h"

namespace kestrune {

// In-memory store for tests. Thread-safe.
class FakeUserDefaults : public UserDefaults {
 public:
  // Stores a value of any type, as a file could hold it.
  void Put(const std::string& key, PlistRef value);
  // The stored values as of the last synchronize.
  std::map<std::string, int64_t> synchronized_integers() const;
  bool Has(const std::string& key) const;
  int synchronize_calls() const;
  // Forgets every value and count.
  void Clear();
  bool fail_synchronize = false;
  // What brokenFileKeptAt answers.
  std::string kept_at;

  int64_t integerForKey(const std::string& key) override;
  void setInteger(int64_t value, const std::string& key) override;
  bool synchronize() override;
  std::string brokenFileKeptAt() const override { return kept_at; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, PlistRef> values_;
  std::map<std::string, int64_t> synced_;
  int syncs_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_USER_DEFAULTS_FAKE_H_
