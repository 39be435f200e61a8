// The one private folder for a test: "/tmp/<prefix>XXXXXX", made when the
// object is made and removed, with everything in it, when it goes. As a root
// prefix it also sets KESTRUNE_ROOT to the folder for its life, so that every
// system path of the code under test resolves inside it, and puts back what
// the variable held before (or its absence) when it goes.
#ifndef KESTRUNE_PLATFORM_BASE_TEST_ROOT_H_
#define KESTRUNE_PLATFORM_BASE_TEST_ROOT_H_

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Sets the environment variable `name` to `value` (nullptr: unsets it) for
// the object's life; the destructor puts back what the variable held before,
// or unsets it when it was not set. Not thread-safe, as setenv is not.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

// KESTRUNE_ROOT as ScopedEnv sets it: for tests that need a root prefix
// without a folder (a path that must not exist, a fixed text).
class ScopedRootPrefix : public ScopedEnv {
 public:
  explicit ScopedRootPrefix(const char* value) : ScopedEnv("KESTRUNE_ROOT", value) {}
};

class ScopedTestRoot {
 public:
  // A root prefix: makes the folder (mode 0755, so that clients that run as
  // nobody reach sockets inside) and sets KESTRUNE_ROOT to it. `prefix` may
  // be an absolute path prefix instead of a name under /tmp. Aborts when the
  // folder cannot be made: no test can run without it.
  explicit ScopedTestRoot(const char* prefix = "phroot");
  // A plain private folder: KESTRUNE_ROOT is left alone.
  static ScopedTestRoot Folder(const char* prefix);
  // Removes the folder and everything in it (folders a test made read-only
  // included); when it set KESTRUNE_ROOT, puts back what was there before.
  ~ScopedTestRoot();
  ScopedTestRoot(const ScopedTestRoot&) = delete;
  ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

  const std::string& path() const { return path_; }
  // The folder's path joined with `relative` by one "/".
  std::string Path(std::string_view relative) const;
  // Reads the file that programs under this root know as `system_path` (a
  // macOS path such as "/var/run/kestruned.pid", at its Linux home under the
  // root, as RootPath resolves it); nothing when it does not exist.
  std::optional<std::string> Read(const std::string& system_path) const;
  // Writes that file, creating its folders.
  void Write(const std::string& system_path, const std::string& bytes) const;

 private:
  ScopedTestRoot(const char* prefix, bool set_root_prefix);
  std::string path_;
  std::optional<ScopedRootPrefix> root_prefix_;
};

// Removes `dir` and everything in it, making read-only folders writable
// first; reports on standard error what it could not remove.
void RemoveTestTree(const std::string& dir);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_TEST_ROOT_H_
