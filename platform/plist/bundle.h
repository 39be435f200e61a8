// Bundles under CoreFoundation's names: a folder "<name>.<ext>/Contents/"
// holding "Info.plist" (an XML property list whose CFBundleIdentifier is the
// bundle's identifier) and its auxiliary executables in "Contents/MacOS/".
// Opening a bundle by its path makes it findable by its identifier for the
// rest of the process, as CFBundleGetBundleWithIdentifier finds a bundle
// that the process has loaded.
//
// Paths are used as given: the caller resolves system paths under the root
// prefix (RootPath). FakeBundleService holds bundles a test declares.
// The fake is in bundle_fake.h (library platform_plist_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_PLIST_BUNDLE_H_
#define KESTRUNE_PLATFORM_PLIST_BUNDLE_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// An opened bundle. Immutable once made; owned by the service that opened
// it and valid for the service's life. Thread-safe to read.
class Bundle {
 public:
  Bundle(std::string path, std::string identifier) : path_(std::move(path)), identifier_(std::move(identifier)) {}
  // The bundle folder as it was opened, made absolute ("/.../Kestrune.prefPane").
  const std::string& path() const { return path_; }
  // CFBundleGetIdentifier: the Info.plist's CFBundleIdentifier.
  const std::string& identifier() const { return identifier_; }

 private:
  std::string path_;
  std::string identifier_;
};

class BundleService {
 public:
  virtual ~BundleService() = default;

  // CFBundleCreate(url): opens the bundle at `path` (a folder holding
  // Contents/Info.plist with a non-empty string CFBundleIdentifier) and
  // registers it under its identifier; a later bundle with the same
  // identifier replaces the earlier one for look-ups. Returns the bundle, or
  // null when there is none at the path (missing folder, no readable
  // Info.plist, no identifier). Thread-safe.
  virtual const Bundle* CFBundleCreate(const std::string& path) = 0;

  // CFBundleGetBundleWithIdentifier: the bundle opened with `identifier`, or
  // null when this process has opened none. Thread-safe.
  virtual const Bundle* CFBundleGetBundleWithIdentifier(const std::string& identifier) = 0;

  // CFBundleCopyAuxiliaryExecutableURL + CFURLGetFileSystemRepresentation:
  // the absolute path of the bundle's executable file "Contents/MacOS/<name>",
  // or nothing when there is no such regular, executable file or `name` is
  // empty or holds "/" (names never leave the folder). Thread-safe.
  virtual std::optional<std::string> CFBundleCopyAuxiliaryExecutableURL(const Bundle& bundle,
                                                                       const std::string& name) = 0;
};

// The file-system service. Lives for the life of the process; thread-safe.
BundleService* DefaultBundleService();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PLIST_BUNDLE_H_
