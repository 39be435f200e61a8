/*
 * Keeps test preferences in one map and, on each successful synchronize, copies the integers into
 * a second, so a test can tell what was set from what was saved. One mutex guards both maps and
 * the call count.
 */
#include "platform/ui/user_defaults_fake.h"

namespace kestrune {

void FakeUserDefaults::Put(const std::string& key, PlistRef value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[key] = std::move(value);
}

std::map<std::string, int64_t> FakeUserDefaults::synchronized_integers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return synced_;
}

bool FakeUserDefaults::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.count(key) != 0;
}

int FakeUserDefaults::synchronize_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

void FakeUserDefaults::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  values_.clear();
  synced_.clear();
  syncs_ = 0;
}

int64_t FakeUserDefaults::integerForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(key);
  // A missing key and a value of another type both read as 0.
  return it != values_.end() && it->second->is_integer() ? it->second->integer_value() : 0;
}

void FakeUserDefaults::setInteger(int64_t value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[key] = Plist::NewInteger(value);
}

bool FakeUserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mu_);
  ++syncs_;
  // A failed call is still counted, but leaves the last saved copy as it was.
  if (fail_synchronize) return false;
  synced_.clear();
  for (const auto& [k, v] : values_) {
    if (v->is_integer()) synced_[k] = v->integer_value();
  }
  return true;
}

}  // namespace kestrune
