// The fake of bundle.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PLIST_BUNDLE_FAKE_H_
#define KESTRUNE_PLATFORM_PLIST_BUNDLE_FAKE_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/bundle.h"

namespace kestrune {

// Bundles declared by a test (no files needed); records every call.
// Thread-safe.
class FakeBundleService : public BundleService {
 public:
  // Declares a bundle that CFBundleCreate(path) opens, with executables
  // name -> path.
  void AddBundle(const std::string& path, const std::string& identifier,
                 std::map<std::string, std::string> executables = {});

  const Bundle* CFBundleCreate(const std::string& path) override;
  const Bundle* CFBundleGetBundleWithIdentifier(const std::string& identifier) override;
  std::optional<std::string> CFBundleCopyAuxiliaryExecutableURL(const Bundle& bundle,
                                                               const std::string& name) override;

  std::vector<std::string> created_paths() const;
  std::vector<std::string> looked_up_identifiers() const;

 private:
  struct Declared {
    std::unique_ptr<Bundle> bundle;
    std::map<std::string, std::string> executables;
  };
  mutable std::mutex mu_;
  std::map<std::string, Declared> declared_;           // by path
  std::map<std::string, const Bundle*> opened_;        // by identifier
  std::vector<std::string> created_;
  std::vector<std::string> looked_up_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PLIST_BUNDLE_FAKE_H_
