#include "platform/user_defaults.h"

#include "platform/log.h"

namespace kestrune {

PlistUserDefaults::PlistUserDefaults(UserFiles* files, const std::string& domain)
    : files_(files) {
  path_ = AppendPathComponent(
      AppendPathComponent(AppendPathComponent(files_->NSHomeDirectory(), "Library"),
                          "Preferences"),
      domain + ".plist");
  std::optional<UserPlist> stored = files_->readPropertyList(path_);
  // A file that is not a dictionary is as good as none: its values are
  // unknown, the first-run values apply, and the next write replaces it.
  if (stored && stored->is_dictionary()) values_ = std::move(*stored);
}

int64_t PlistUserDefaults::integerForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  const UserPlist* v = values_.Find(key);
  return v != nullptr && v->is_integer() ? v->integer() : 0;
}

void PlistUserDefaults::setInteger(int64_t value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  values_.Set(key, UserPlist::Integer(value));
  dirty_ = true;
}

bool PlistUserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!dirty_) return true;
  size_t slash = path_.rfind('/');
  NSError error;
  if (slash != std::string::npos && slash > 0 &&
      !files_->createDirectoryAtPath(path_.substr(0, slash), &error)) {
    NSLog("could not save preferences: %s", error.localizedDescription.c_str());
    return false;
  }
  if (!files_->writePropertyList(path_, values_)) {
    NSLog("could not save preferences to %s", path_.c_str());
    return false;
  }
  dirty_ = false;
  return true;
}

void FakeUserDefaults::Put(const std::string& key, UserPlist value) {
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
  return it != values_.end() && it->second.is_integer() ? it->second.integer() : 0;
}

void FakeUserDefaults::setInteger(int64_t value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[key] = UserPlist::Integer(value);
}

bool FakeUserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mu_);
  ++syncs_;
  if (fail_synchronize) return false;
  synced_.clear();
  for (const auto& [k, v] : values_) {
    if (v.is_integer()) synced_[k] = v.integer();
  }
  return true;
}

}  // namespace kestrune
