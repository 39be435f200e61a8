#include "install_tool/job_file.h"

#include <errno.h>

#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/plist/property_list.h"

namespace kestrune {

namespace {

// A string value, or false for a missing value or one of another type.
bool GetString(const PlistRef& node, std::string* out) {
  if (node == nullptr || !node->is_string()) return false;
  *out = node->string_value();
  return true;
}

// True when `path` is absolute and has no empty, "." or ".." component, so
// that it names one place however it is joined to the root prefix.
bool IsCleanAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

SysResult Refuse(std::string reason, int error = EINVAL) {
  return SysResult::Fail(error, std::move(reason));
}

}  // namespace

bool IsValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 255 || label.front() == '.') return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string InstalledToolSystemPath(std::string_view label) { return HelperToolPath(label); }

JobPaths PathsForLabel(std::string_view label) {
  std::string name(label);
  JobPaths paths;
  paths.tool = RootPath(InstalledToolSystemPath(label));
  paths.job_file = RootPath(HelperJobPath(label));
  paths.supervisor_pid = RootPath(std::string(kSupervisorRunDir) + "/" + name + ".pid");
  paths.install_lock = RootPath(std::string(kSupervisorRunDir) + "/" + name + ".lock");
  return paths;
}

SysResult ParseJobFile(std::string_view xml, std::string_view expected_label, JobFile* job) {
  if (xml.size() > kMaxJobFileBytes) return Refuse("job file is larger than 1 MiB", EFBIG);
  // The reader refuses what libplist cannot take safely (a NUL byte, deep
  // nesting, binary lists) and skips a byte-order mark.
  PlistRef root = DefaultPropertyListService()->CFPropertyListCreateWithData(xml);
  if (root == nullptr) return Refuse("job file is not a valid XML property list");
  if (!root->is_dictionary()) return Refuse("job file is not a dictionary");

  JobFile parsed;
  if (!GetString(root->Get("Label"), &parsed.label)) {
    return Refuse("job file has no string \"Label\"");
  }
  if (parsed.label != expected_label) {
    return Refuse("job file's \"Label\" is not the job's identifier");
  }

  PlistRef args = root->Get("ProgramArguments");
  if (args == nullptr || !args->is_array() || args->array().empty()) {
    return Refuse("job file has no \"ProgramArguments\" array");
  }
  for (const PlistRef& item : args->array()) {
    std::string arg;
    if (!GetString(item, &arg)) {
      return Refuse("\"ProgramArguments\" holds a value that is not a string");
    }
    parsed.program_arguments.push_back(std::move(arg));
  }
  // The job runs as root: it may only run the tool that was installed for it.
  if (parsed.program_arguments.front() != InstalledToolSystemPath(parsed.label)) {
    return Refuse("the job's program is not " + InstalledToolSystemPath(parsed.label));
  }

  PlistRef sockets = root->Get("Sockets");
  if (sockets == nullptr || !sockets->is_dictionary()) {
    return Refuse("job file has no \"Sockets\" dictionary");
  }
  PlistRef master = sockets->Get("MasterSocket");
  if (master == nullptr || !master->is_dictionary()) {
    return Refuse("job file has no \"MasterSocket\" dictionary");
  }
  if (!GetString(master->Get("SockPathName"), &parsed.sock_path_name) ||
      !IsCleanAbsolutePath(parsed.sock_path_name)) {
    return Refuse("\"SockPathName\" is not a clean absolute path");
  }
  std::string text;
  PlistRef family = master->Get("SockFamily");
  if (family != nullptr && (!GetString(family, &text) || text != "Unix")) {
    return Refuse("\"SockFamily\" is not \"Unix\"");
  }
  PlistRef type = master->Get("SockType");
  if (type != nullptr && (!GetString(type, &text) || text != "Stream")) {
    return Refuse("\"SockType\" is not \"Stream\"");
  }
  PlistRef mode = master->Get("SockPathMode");
  if (mode != nullptr) {
    int64_t value = 0;
    if (mode->type() != Plist::Type::kInteger || !mode->GetSInt64(&value)) {
      return Refuse("\"SockPathMode\" is not an integer");
    }
    if (value < 0 || value > 0777) return Refuse("\"SockPathMode\" is not a permission mode");
    parsed.sock_path_mode = static_cast<unsigned>(value);
  }

  *job = std::move(parsed);
  return SysResult::Ok();
}

}  // namespace kestrune
