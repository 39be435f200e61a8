// KestruneConf: the firewall's configuration model. It loads the filter's six
// switches and its application list through KestruneClient, renders them as
// the text of /etc/kestrune.conf (resolved under KESTRUNE_ROOT), writes that
// file, and parses the file into line records.
//
// The filter is the authority: the file is always regenerated from what the
// filter reports, and nothing of what the file held before is carried over.
//
// Threading: a model is used on one thread at a time and takes no locks. The
// kernel client's calls of all models must not overlap (it has one
// process-wide channel slot). configFileEncoding() is process-wide and safe to
// read from any thread.
#ifndef KESTRUNE_CONFIG_KESTRUNE_CONF_H_
#define KESTRUNE_CONFIG_KESTRUNE_CONF_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kext_client/filter_options.h"
#include "platform/base/file_system.h"
#include "platform/base/system_paths.h"
#include "platform/kernctl/kernctl.h"

namespace kestrune {

// The editor's text for a row the user has not edited yet. Never written to
// the file nor counted against the filter.
inline constexpr char kNewItemPlaceholder[] = "New Item/*/*//";

// Files larger than this are not read (treated as unreadable).
inline constexpr size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// One entry of the application list: a record with the single key "name",
// holding a rule text, the placeholder, or the empty text.
struct AppEntry {
  std::string name;
  bool operator==(const AppEntry& other) const { return name == other.name; }
};

// One line of the configuration file as read. A comment record (an empty
// line or one whose first character is "#") keeps the line unchanged in
// ksConfigComment; a keyword record holds ksConfigKeyword (the normalized text
// up to and including the first ":") and ksConfigValue (the normalized rest).
// A line without a colon is a keyword record of the whole normalized line and
// an empty value.
struct ConfigLineRecord {
  std::optional<std::string> ksConfigComment;
  std::string ksConfigKeyword;
  std::string ksConfigValue;

  bool is_comment() const { return ksConfigComment.has_value(); }
  bool operator==(const ConfigLineRecord&) const = default;
  static ConfigLineRecord Comment(std::string line) { return {std::move(line), "", ""}; }
  static ConfigLineRecord Keyword(std::string keyword, std::string value) {
    return {std::nullopt, std::move(keyword), std::move(value)};
  }
};

// The text encodings in which the file is read and written back. A UTF-16
// file always carries a byte-order mark; a UTF-8 one may.
enum class TextEncoding { kUTF8, kUTF8WithBOM, kUTF16LE, kUTF16BE };

// Decodes file bytes: UTF-8 with or without a byte-order mark, or UTF-16 with
// one. On success sets *text (UTF-8, without the mark) and *encoding and
// returns true; returns false for bytes that decode as neither. Pure.
bool DecodeText(std::string_view bytes, std::string* text, TextEncoding* encoding);

// Encodes UTF-8 `text` in `encoding` (with its byte-order mark where it has
// one). Returns false, leaving *bytes unspecified, when `text` is not valid
// UTF-8. Pure.
bool EncodeText(std::string_view text, TextEncoding encoding, std::string* bytes);

class KestruneConf {
 public:
  // init: sets configFileEncoding to UTF-8, then readConfigFile. Never fails
  // because of the file. `control` (the filter's channel) and `fs` are
  // borrowed and must outlive the model.
  explicit KestruneConf(KernelControl* control = DefaultKernelControl(),
                        FileSystem* fs = DefaultFileSystem());
  virtual ~KestruneConf();
  KestruneConf(const KestruneConf&) = delete;
  KestruneConf& operator=(const KestruneConf&) = delete;

  // Parses the configuration file into configFileArray. When the file is
  // missing, unreadable, larger than kMaxConfigFileBytes or not decodable,
  // nothing changes and nothing is reported; otherwise configFileEncoding
  // becomes the file's encoding and configFileArray holds one record per
  // LF-separated piece (a final LF gives a last, empty comment record).
  void readConfigFile();

  // Trims the tab and the Unicode space separators from both ends, then every
  // leading and trailing double quote. Line breaks (CR too) stay. Pure.
  static std::string normalizeString(std::string_view text);

  // Loads the six switches and appList from the filter with one client.
  // Every switch is stored, -1 included. Returns false, leaving appList as it
  // was, when kextEnabled, blockAllOut, whiteList or logLevel read as -1.
  // Otherwise appList becomes one entry per non-empty line of the filter's
  // list (an empty list when the list cannot be read) and returns true.
  bool readKestruneConfiguration();

  // Renders the file's text from the model as it stands: the five header
  // lines, the six switch lines, one "ksAddApp:" line per entry that is
  // neither the placeholder nor empty (between double quotes when it holds a
  // space), every line ended by LF. Gives nothing, and drops appList, when the
  // entries other than the placeholder do not number readAppsCount, or when a
  // written entry holds a line feed (it would add lines of its own).
  std::optional<std::string> transformConfToString();

  // Loads the model from the filter, renders it and replaces the file
  // atomically in configFileEncoding (mode and owner kept; 0644 root for a new
  // file). Returns 0 written; readErr (-19) switches unreadable; -1 list
  // disagrees with the filter (logged); writErr (-20) not written (logged
  // with the details). On any
  // failure the old file is left whole. Replaced by the editor subclass, which
  // writes through the helper tool instead.
  virtual int32_t writeConfigurationToFile();

  // True when writeConfigurationToFile gives 0.
  virtual bool writeKestruneConfiguration();

  // The filter's number of applications, or -1 when it cannot be read; and
  // whether the filter answers. Each uses a fresh client.
  int64_t readAppsCount();
  bool isKextReachable();

  // The encoding the file is written in, shared by all models of the
  // process: set to UTF-8 by every creation, to the file's encoding by every
  // successful read.
  static TextEncoding configFileEncoding();
  static void setConfigFileEncoding(TextEncoding encoding);

  // The six switches as loaded (-1 when unreadable), by their rows
  // (kext_client/filter_options.h); the named accessors below are the same
  // values.
  int64_t switchValue(const FilterOption& sw) const { return switches_[sw.file_line - 1]; }
  void setSwitchValue(const FilterOption& sw, int64_t v) { switches_[sw.file_line - 1] = v; }

  int64_t kextEnabled() const { return switchValue(FilterOptionOf(KESTRUNER_ENABLED)); }
  void setKextEnabled(int64_t v) { setSwitchValue(FilterOptionOf(KESTRUNER_ENABLED), v); }
  int64_t blockAllOut() const { return switchValue(FilterOptionOf(KESTRUNER_BLOCKALLOUT)); }
  void setBlockAllOut(int64_t v) { setSwitchValue(FilterOptionOf(KESTRUNER_BLOCKALLOUT), v); }
  int64_t whiteList() const { return switchValue(FilterOptionOf(KESTRUNER_WHITELIST)); }
  void setWhiteList(int64_t v) { setSwitchValue(FilterOptionOf(KESTRUNER_WHITELIST), v); }
  int64_t logLevel() const { return switchValue(FilterOptionOf(KESTRUNER_LOG)); }
  void setLogLevel(int64_t v) { setSwitchValue(FilterOptionOf(KESTRUNER_LOG), v); }
  int64_t blockIncon() const { return switchValue(FilterOptionOf(KESTRUNER_BLOCKINCON)); }
  void setBlockIncon(int64_t v) { setSwitchValue(FilterOptionOf(KESTRUNER_BLOCKINCON), v); }
  int64_t checkHash() const { return switchValue(FilterOptionOf(KESTRUNER_CHECKHASH)); }
  void setCheckHash(int64_t v) { setSwitchValue(FilterOptionOf(KESTRUNER_CHECKHASH), v); }
  // Absent (nullopt) until loaded, or after a failed rendering; an absent list
  // counts as empty.
  const std::optional<std::vector<AppEntry>>& appList() const { return appList_; }
  void setAppList(std::optional<std::vector<AppEntry>> list) { appList_ = std::move(list); }
  // Absent when the file could not be read.
  const std::optional<std::vector<ConfigLineRecord>>& configFileArray() const {
    return configFileArray_;
  }
  void setConfigFileArray(std::optional<std::vector<ConfigLineRecord>> records) {
    configFileArray_ = std::move(records);
  }

  // Parses file text (already decoded) into line records, as readConfigFile
  // does. Pure.
  static std::vector<ConfigLineRecord> ParseConfigText(std::string_view text);

 protected:
  // For subclasses that talk to the filter or the disk themselves.
  KernelControl* kernel_control() const { return control_; }
  FileSystem* file_system() const { return fs_; }

 private:
  KernelControl* control_;
  FileSystem* fs_;

  // By the switches' lines in the file.
  int64_t switches_[kSwitchCount] = {};
  std::optional<std::vector<AppEntry>> appList_;
  std::optional<std::vector<ConfigLineRecord>> configFileArray_;
};

}  // namespace kestrune

#endif  // KESTRUNE_CONFIG_KESTRUNE_CONF_H_
