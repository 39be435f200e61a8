/*
 * Keeps one domain's preferences as a property list in memory, loaded by the constructor and saved
 * by synchronize. Reads and changes touch only values_; a change sets dirty_, which makes the next
 * synchronize write the whole dictionary. One mutex covers these three calls.
 */
#include "platform/ui/user_defaults.h"

#include "platform/base/log.h"

namespace kestrune {

PlistUserDefaults::PlistUserDefaults(UserFiles* files, const std::string& domain)
    : files_(files) {
  path_ = AppendPathComponent(
      AppendPathComponent(AppendPathComponent(files_->NSHomeDirectory(), "Library"),
                          "Preferences"),
      domain + ".plist");
  PlistRef stored = files_->readPropertyList(path_);
  // On any other outcome values_ stays the empty dictionary it was initialised with, so later
  // calls never meet a null one.
  if (stored != nullptr && stored->is_dictionary()) {
    values_ = std::move(stored);
    return;
  }
  // A file that is not a dictionary is as good as none: its values are
  // unknown and the first-run values apply. It is kept aside for the user,
  // who is told where it went.
  if (!files_->fileExistsAtPath(path_)) return;
  std::string aside = path_ + ".unreadable";
  NSError error;
  if (files_->moveItemAtPath(path_, aside, &error)) {
    kept_at_ = aside;
    NSLog("preferences file %s could not be read; moved it aside to %s", path_.c_str(),
          aside.c_str());
  } else {
    NSLog("preferences file %s could not be read, and cannot be moved aside (%s); it is replaced "
          "when the preferences are next saved",
          path_.c_str(), error.localizedDescription.c_str());
  }
}

int64_t PlistUserDefaults::integerForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  PlistRef v = values_->Find(key);
  return v != nullptr && v->is_integer() ? v->integer_value() : 0;
}

void PlistUserDefaults::setInteger(int64_t value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  values_->Set(key, Plist::NewInteger(value));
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
  if (!files_->writePropertyList(path_, *values_)) {
    NSLog("could not save preferences to %s", path_.c_str());
    return false;
  }
  // Cleared only after a successful write, so a failed one is retried by the next call. The lock
  // is held throughout, so no setInteger can slip in between and lose its mark.
  dirty_ = false;
  return true;
}

}  // namespace kestrune
