// Loading /etc/kestrune.conf into a filter so that the filter ends up equal
// to the file: the `kestrune` tool does it through the kernel client, the
// stand-in does it directly on its own state before its control listens
// (kext_standin/conf_state_target.h). Both go through LoadConfFile, so both
// read the file the same way.
//
// This header names no configuration-model type (see conf_reader.h for the
// line-level parts).
#ifndef KESTRUNE_CONFIG_CONF_TARGET_H_
#define KESTRUNE_CONFIG_CONF_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kext_client/filter_options.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/records.h"
#include "platform/base/file_system.h"

namespace kestrune {

// What loading the file needs of a filter. Each call reports whether the
// filter took the change; a refused change changes nothing.
class ConfTarget {
 public:
  virtual ~ConfTarget() = default;
  // Whether the filter answers at all; asked once, after the file was read
  // and before anything is applied.
  virtual bool Reachable() = 0;
  // Sets the switch of row `sw` (kext_client/filter_options.h) to `value`.
  virtual bool SetSwitch(const FilterOption& sw, KextWord value) = 0;
  // Adds or removes the rule `rule` (a rule text, as a "ksAddApp:" value).
  virtual bool AddApp(std::string_view rule) = 0;
  virtual bool RemoveApp(std::string_view rule) = 0;
  // Adds `rules` in their order; (*taken)[i] tells whether rules[i] was
  // taken, as AddApp would tell. Unless overridden, AddApp for each.
  virtual void AddApps(const std::vector<std::string_view>& rules, std::vector<bool>* taken);
  // The filter's rules, one rule text a line; nothing when unreadable.
  virtual std::optional<std::string> ReadApps() = 0;
};

// A filter reached through `client` (borrowed; used from one thread). While
// the target lives the client's sets share one kept channel
// (KestruneClient::keepSetChannel); its end closes that channel.
class ClientConfTarget : public ConfTarget {
 public:
  explicit ClientConfTarget(KestruneClient* client);
  ~ClientConfTarget() override;
  ClientConfTarget(const ClientConfTarget&) = delete;
  ClientConfTarget& operator=(const ClientConfTarget&) = delete;
  bool Reachable() override;
  bool SetSwitch(const FilterOption& sw, KextWord value) override;
  bool AddApp(std::string_view rule) override;
  bool RemoveApp(std::string_view rule) override;
  // In sets of many rules where the filter offers it (KestruneClient::addApps).
  void AddApps(const std::vector<std::string_view>& rules, std::vector<bool>* taken) override;
  std::optional<std::string> ReadApps() override;

 private:
  KestruneClient* client_;
};

struct ConfLoadResult {
  enum class Status {
    kLoaded,      // the file was read (lines that could not be applied are in messages)
    kMissing,     // there is no file; nothing was changed
    kUnreadable,  // the file could not be read at all; nothing was changed
    kUnreachable, // the filter does not answer; nothing was applied
  };
  Status status = Status::kLoaded;
  // Keyword lines not applied, and rules the filter refused to remove.
  size_t failed = 0;
  // Rules the filter held that the file does not, removed.
  size_t removed = 0;
  // One message per problem, each beginning with "line N: " when it concerns
  // a line; for kUnreadable the reason.
  std::vector<std::string> messages;
};

// Reads the file at `path` (the full path) through `fs` and makes `target`
// equal to it: every keyword line is applied in file order, and the rules
// the filter holds that no "ksAddApp:" line of the file gives are removed
// first. A line that is not UTF-8, a line holding a NUL byte and an empty
// "ksAddApp:" are refused with a message and the rest still applied; while
// some line could not be decoded nothing is removed, since that line may be
// one of the rules. Single-threaded use of `target`.
ConfLoadResult LoadConfFile(const std::string& path, ConfTarget* target,
                            FileSystem* fs = DefaultFileSystem());

}  // namespace kestrune

#endif  // KESTRUNE_CONFIG_CONF_TARGET_H_
