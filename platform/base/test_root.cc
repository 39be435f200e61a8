/*
 * Gives a test a private folder and environment settings that last as long as their objects.
 * ScopedEnv saves the old value when made and puts it back when destroyed, so nested ones must end
 * in reverse order, as local scopes do. ScopedTestRoot can hold one for KESTRUNE_ROOT, and finds
 * system files through the mapping that RootPath uses.
 */
#include "platform/base/test_root.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/root_prefix.h"

namespace kestrune {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the text getenv points to.
  if (const char* old = getenv(name)) before_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (before_) {
    setenv(name_.c_str(), before_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTestRoot::ScopedTestRoot(const char* prefix) : ScopedTestRoot(prefix, true) {}

ScopedTestRoot ScopedTestRoot::Folder(const char* prefix) { return ScopedTestRoot(prefix, false); }

ScopedTestRoot::ScopedTestRoot(const char* prefix, bool set_root_prefix) {
  // "ksbuild" gives "/tmp/ksbuildXXXXXX"; mkdtemp then writes the final name over the six X's in
  // place.
  std::string tmpl = std::string(prefix[0] == '/' ? "" : "/tmp/") + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror(tmpl.c_str());
    abort();
  }
  // Clients that run as nobody must reach the socket inside.
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
  if (set_root_prefix) root_prefix_.emplace(path_.c_str());
}

ScopedTestRoot::~ScopedTestRoot() {
  // The variable goes back first, so it does not name a folder that is being removed.
  root_prefix_.reset();
  RemoveTestTree(path_);
}

std::string ScopedTestRoot::Path(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::optional<std::string> ScopedTestRoot::Read(const std::string& system_path) const {
  std::ifstream in(path_ + LinuxSystemPath(system_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ScopedTestRoot::Write(const std::string& system_path, const std::string& bytes) const {
  std::string p = path_ + LinuxSystemPath(system_path);
  MakeParentDirs(p).IgnoreError();
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void RemoveTestTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // A folder without write or search permission cannot be emptied (by
  // anyone but root); each gets them back before it is entered.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate code keeps a failure on one entry from ending the walk.
    std::error_code e2;
    // is_directory follows links, so without the second test a link could change the permissions
    // of a folder outside the tree.
    if (it->is_directory(e2) && !it->is_symlink(e2)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
    }
  }
  ec.clear();
  fs::remove_all(dir, ec);
  if (ec) fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
}

}  // namespace kestrune
