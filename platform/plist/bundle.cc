// Bundles on Linux: a folder whose Contents/Info.plist names its identifier.
// Opened bundles are kept for the life of the service, so that the pointers
// handed out stay valid and a look-up by identifier finds the latest one.

#include "platform/plist/bundle.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/file_system.h"
#include "platform/plist/property_list.h"

namespace kestrune {
namespace {

// Info.plist files are small; anything larger is not a bundle's.
constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool ValidToolName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

class LinuxBundleService : public BundleService {
 public:
  const Bundle* CFBundleCreate(const std::string& path) override {
    std::string folder = WithoutTrailingSlashes(Absolute(path));
    std::string bytes;
    if (!ReadWholeFile(DefaultFileSystem(), folder + "/Contents/Info.plist", kMaxInfoPlistBytes, &bytes).ok()) {
      return nullptr;
    }
    PlistRef info = DefaultPropertyListService()->CFPropertyListCreateWithData(bytes);
    if (info == nullptr || !info->is_dictionary()) return nullptr;
    PlistRef id = info->Get("CFBundleIdentifier");
    if (id == nullptr || !id->is_string() || id->string_value().empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    bundles_.push_back(std::make_unique<Bundle>(folder, id->string_value()));
    const Bundle* bundle = bundles_.back().get();
    by_identifier_[bundle->identifier()] = bundle;
    return bundle;
  }

  const Bundle* CFBundleGetBundleWithIdentifier(const std::string& identifier) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_identifier_.find(identifier);
    return it == by_identifier_.end() ? nullptr : it->second;
  }

  std::optional<std::string> CFBundleCopyAuxiliaryExecutableURL(const Bundle& bundle,
                                                               const std::string& name) override {
    if (!ValidToolName(name)) return std::nullopt;
    std::string path = bundle.path() + "/Contents/MacOS/" + name;
    if (!IsExecutableFile(path)) return std::nullopt;
    return path;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Bundle>> bundles_;
  std::map<std::string, const Bundle*> by_identifier_;
};

}  // namespace

BundleService* DefaultBundleService() {
  static LinuxBundleService service;
  return &service;
}

}  // namespace kestrune
