#include "platform/plist/bundle_fake.h"

#include <memory>

namespace kestrune {

void FakeBundleService::AddBundle(const std::string& path, const std::string& identifier,
                                  std::map<std::string, std::string> executables) {
  std::lock_guard<std::mutex> lock(mu_);
  Declared& d = declared_[path];
  d.bundle = std::make_unique<Bundle>(path, identifier);
  d.executables = std::move(executables);
}

const Bundle* FakeBundleService::CFBundleCreate(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  created_.push_back(path);
  auto it = declared_.find(path);
  if (it == declared_.end()) return nullptr;
  const Bundle* bundle = it->second.bundle.get();
  opened_[bundle->identifier()] = bundle;
  return bundle;
}

const Bundle* FakeBundleService::CFBundleGetBundleWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(mu_);
  looked_up_.push_back(identifier);
  auto it = opened_.find(identifier);
  return it == opened_.end() ? nullptr : it->second;
}

std::optional<std::string> FakeBundleService::CFBundleCopyAuxiliaryExecutableURL(const Bundle& bundle,
                                                                                const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [path, d] : declared_) {
    if (d.bundle.get() != &bundle) continue;
    auto it = d.executables.find(name);
    if (it == d.executables.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> FakeBundleService::created_paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

std::vector<std::string> FakeBundleService::looked_up_identifiers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return looked_up_;
}

}  // namespace kestrune
