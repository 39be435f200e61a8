#include "install_tool/job_file.h"

#include <plist/plist.h>
#include <stdlib.h>

#include <errno.h>

#include <memory>

#include "platform/root_prefix.h"

namespace kestrune {

namespace {

constexpr int kMaxNesting = 64;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Counts the deepest nesting of <array> and <dict> elements. libplist's free
// and writer recurse, so a deep document must be refused before parsing.
// The count is rough (it does not skip comments or CDATA), which can only
// refuse a strange file, never let a deep one through: element names cannot
// appear unescaped in text.
int NestingDepth(std::string_view xml) {
  int depth = 0;
  int deepest = 0;
  for (size_t i = 0; i < xml.size(); ++i) {
    if (xml[i] != '<') continue;
    std::string_view rest = xml.substr(i + 1);
    bool closing = !rest.empty() && rest.front() == '/';
    if (closing) rest.remove_prefix(1);
    size_t name_len = 0;
    if (rest.starts_with("array")) name_len = 5;
    else if (rest.starts_with("dict")) name_len = 4;
    else continue;
    if (rest.size() > name_len && rest[name_len] != '>' && rest[name_len] != '/' &&
        rest[name_len] != ' ' && rest[name_len] != '\t' && rest[name_len] != '\n' &&
        rest[name_len] != '\r') {
      continue;  // another element whose name starts the same way
    }
    size_t close = rest.find('>');
    bool self_closing = close != std::string_view::npos && close > 0 && rest[close - 1] == '/';
    if (closing) {
      if (depth > 0) --depth;
    } else if (!self_closing) {
      if (++depth > deepest) deepest = depth;
    }
  }
  return deepest;
}

bool GetString(plist_t node, std::string* out) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return false;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return false;
  *out = value;
  free(value);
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

int Refuse(std::string* why, std::string reason, int error = EINVAL) {
  if (why != nullptr) *why = std::move(reason);
  return error;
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

std::string InstalledToolSystemPath(std::string_view label) {
  return "/Library/PrivilegedHelperTools/" + std::string(label);
}

JobPaths PathsForLabel(std::string_view label) {
  std::string name(label);
  JobPaths paths;
  paths.tool = RootPath(InstalledToolSystemPath(label));
  paths.job_file = RootPath("/Library/LaunchDaemons/" + name + ".plist");
  paths.supervisor_pid = RootPath("/var/run/kestrune-launchd/" + name + ".pid");
  paths.install_lock = RootPath("/var/run/kestrune-launchd/" + name + ".lock");
  return paths;
}

int ParseJobFile(std::string_view xml, std::string_view expected_label, JobFile* job,
                 std::string* why) {
  if (xml.size() > kMaxJobFileBytes) return Refuse(why, "job file is larger than 1 MiB", EFBIG);
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  if (xml.find('\0') != std::string_view::npos) return Refuse(why, "job file holds a NUL byte");
  if (NestingDepth(xml) > kMaxNesting) return Refuse(why, "job file nests too deeply");
  plist_t raw = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &raw);
  PlistPtr root(raw);
  if (raw == nullptr) return Refuse(why, "job file is not a valid XML property list");
  if (plist_get_node_type(raw) != PLIST_DICT) return Refuse(why, "job file is not a dictionary");

  JobFile parsed;
  if (!GetString(plist_dict_get_item(raw, "Label"), &parsed.label)) {
    return Refuse(why, "job file has no string \"Label\"");
  }
  if (parsed.label != expected_label) {
    return Refuse(why, "job file's \"Label\" is not the job's identifier");
  }

  plist_t args = plist_dict_get_item(raw, "ProgramArguments");
  if (args == nullptr || plist_get_node_type(args) != PLIST_ARRAY ||
      plist_array_get_size(args) == 0) {
    return Refuse(why, "job file has no \"ProgramArguments\" array");
  }
  for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
    std::string arg;
    if (!GetString(plist_array_get_item(args, i), &arg)) {
      return Refuse(why, "\"ProgramArguments\" holds a value that is not a string");
    }
    parsed.program_arguments.push_back(std::move(arg));
  }
  // The job runs as root: it may only run the tool that was installed for it.
  if (parsed.program_arguments.front() != InstalledToolSystemPath(parsed.label)) {
    return Refuse(why, "the job's program is not " + InstalledToolSystemPath(parsed.label));
  }

  plist_t sockets = plist_dict_get_item(raw, "Sockets");
  if (sockets == nullptr || plist_get_node_type(sockets) != PLIST_DICT) {
    return Refuse(why, "job file has no \"Sockets\" dictionary");
  }
  plist_t master = plist_dict_get_item(sockets, "MasterSocket");
  if (master == nullptr || plist_get_node_type(master) != PLIST_DICT) {
    return Refuse(why, "job file has no \"MasterSocket\" dictionary");
  }
  if (!GetString(plist_dict_get_item(master, "SockPathName"), &parsed.sock_path_name) ||
      !IsCleanAbsolutePath(parsed.sock_path_name)) {
    return Refuse(why, "\"SockPathName\" is not a clean absolute path");
  }
  std::string text;
  plist_t family = plist_dict_get_item(master, "SockFamily");
  if (family != nullptr && (!GetString(family, &text) || text != "Unix")) {
    return Refuse(why, "\"SockFamily\" is not \"Unix\"");
  }
  plist_t type = plist_dict_get_item(master, "SockType");
  if (type != nullptr && (!GetString(type, &text) || text != "Stream")) {
    return Refuse(why, "\"SockType\" is not \"Stream\"");
  }
  plist_t mode = plist_dict_get_item(master, "SockPathMode");
  if (mode != nullptr) {
    uint64_t value = 0;
    if (plist_get_node_type(mode) != PLIST_UINT) return Refuse(why, "\"SockPathMode\" is not an integer");
    plist_get_uint_val(mode, &value);
    if (value > 0777) return Refuse(why, "\"SockPathMode\" is not a permission mode");
    parsed.sock_path_mode = static_cast<unsigned>(value);
  }

  *job = std::move(parsed);
  return 0;
}

}  // namespace kestrune
