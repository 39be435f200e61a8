/*
 * Edits the rule list and switches in memory and saves them to two places: the kernel filter
 * directly through a client, and the configuration file through a privileged helper tool. List
 * edits copy the list out of the base model, change the copy and set it back. Saving must fill the
 * filter first, because rendering the file text compares the list with the number of rules the
 * filter holds. The helper request is repaired and retried once if it fails for a reason other
 * than the user cancelling.
 */
#include "config_editor/kestrune_conf_gui.h"

#include "helper_channel/ph_assert.h"
#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "kext_client/kestrune_client.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {
namespace {

std::vector<std::string> SplitAtSlash(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::string JoinWithSlash(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Empty rows and unfinished new rows exist for the editor alone and are not sent to the filter.
bool Written(const AppEntry& e) { return !e.name.empty() && e.name != kNewItemPlaceholder; }

}  // namespace

OSStatus PHConfGuiHelperChannel::PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry* commands,
                                                              const std::string& bundleID, const PlistRef& request,
                                                              PlistRef* response) {
  // The namespace is needed because the member of the same name hides the free function.
  return kestrune::PHExecuteRequestInHelperTool(auth, commands, bundleID, request, response, services_);
}

int PHConfGuiHelperChannel::PHDiagnoseFailure(AuthorizationRef auth, const std::string& bundleID) {
  return kestrune::PHDiagnoseFailure(auth, bundleID);
}

OSStatus PHConfGuiHelperChannel::PHFixFailure(AuthorizationRef auth, const std::string& bundleID,
                                              const std::string& installToolName, const std::string& helperToolName,
                                              int diagnosis) {
  return kestrune::PHFixFailure(auth, bundleID, installToolName, helperToolName, diagnosis, services_);
}

OSStatus PHConfGuiHelperChannel::PHGetErrorFromResponse(const PlistRef& response) {
  return kestrune::PHGetErrorFromResponse(response);
}

// Returns the first error met, in order: transport, repair, retry, then the error the helper put
// in its response. A cancelled authorization is returned at once, without a repair that would ask
// the user again.
OSStatus SendHelperRequestWithRepair(ConfGuiHelperChannel* helper, BundleService* bundles,
                                     AuthorizationRef auth, const std::string& bundle_id,
                                     const PlistRef& request) {
  PlistRef response;
  OSStatus status =
      helper->PHExecuteRequestInHelperTool(auth, kKSCommandSet, bundle_id, request, &response);
  if (status != 0 && status != userCanceledErr) {
    int diagnosis = helper->PHDiagnoseFailure(auth, bundle_id);
    NSLog("Kestrune needs to setup its helper tool");
    // The bundle is looked up just for the log line; the repair below goes by bundle_id.
    const Bundle* bundle = bundles->CFBundleCreate(RootPath(kPrefPaneBundlePath));
    NSLog("bundle found: %s", bundle != nullptr ? bundle->identifier().c_str() : "(null)");
    status = helper->PHFixFailure(auth, bundle_id, kInstallToolName, kHelperToolName, diagnosis);
    if (status == 0) {
      // Clears what the failed attempt may have left, so that the release at the end deals with
      // the retry's response alone.
      response = nullptr;
      status =
          helper->PHExecuteRequestInHelperTool(auth, kKSCommandSet, bundle_id, request, &response);
    }
  }
  // A status of 0 so far means only that the exchange worked; whether the command itself succeeded
  // is stated in the response.
  if (status == 0) status = helper->PHGetErrorFromResponse(response);
  // The response, and any descriptors it lists (none for these commands),
  // are the caller's to release: released here, since no caller uses them.
  if (response != nullptr) {
    if (PlistRef fds = response->Get(kPHResponseDescriptorsKey)) PHCloseDescriptorArray(fds);
  }
  return status;
}

KestruneConfGui::KestruneConfGui(const ConfGuiServices& services)
    : KestruneConf(services.control != nullptr ? services.control : DefaultKernelControl(),
                   services.fs != nullptr ? services.fs : DefaultFileSystem()),
      alerts_(services.alerts),
      bundles_(services.bundles != nullptr ? services.bundles : DefaultBundleService()),
      helper_(services.helper) {
  // own_helper_ owns the default channel and helper_ merely points to it. An injected helper stays
  // the caller's and must outlive this object.
  if (helper_ == nullptr) {
    PHClientServices ph;
    ph.bundles = bundles_;
    own_helper_ = std::make_unique<PHConfGuiHelperChannel>(ph);
    helper_ = own_helper_.get();
  }
  // The result is not kept: after a failed load the switches hold -1 and
  // appList stays absent, which the rendering then refuses.
  readKestruneConfiguration();
}

KestruneConfGui::~KestruneConfGui() = default;

void KestruneConfGui::addAppToConf(ConfGuiTable* table) {
  std::vector<AppEntry> list = appList().value_or(std::vector<AppEntry>{});
  AppEntry added{kNewItemPlaceholder};
  list.push_back(added);
  setAppList(std::move(list));
  table->reloadData();
  // The first equal row: an earlier placeholder row that is still unedited
  // takes the editing, so that the user finishes it first.
  const std::vector<AppEntry>& rows = *appList();
  // The search needs no bound, since the row appended above is a match at the latest. With rows
  // "a", placeholder, placeholder it stops at 1.
  long row = 0;
  while (!(rows[static_cast<size_t>(row)] == added)) ++row;
  table->editColumn(table->columnWithIdentifier(kAppTableColumnIdentifier), row, true);
}

// Only the old rule is taken out of the filter here. The new one reaches it with the next
// writeConfigurationToKext.
void KestruneConfGui::addEditedAppToConf(const std::string& edited, int64_t index) {
  std::optional<std::string> old_name = ReplaceInList(edited, index);
  if (!old_name) return;
  KestruneClient client(kernel_control());
  client.removeApp(*old_name);
}

void KestruneConfGui::replaceAppInList(const std::string& edited, int64_t index) {
  ReplaceInList(edited, index);
}

std::optional<std::string> KestruneConfGui::ReplaceInList(const std::string& edited, int64_t index) {
  std::vector<AppEntry> list = appList().value_or(std::vector<AppEntry>{});
  // The negative test comes first, so the cast to unsigned cannot turn -1 into a huge index.
  if (index < 0 || static_cast<uint64_t>(index) >= list.size()) {
    NSLog("edited row %lld is not in the application list", static_cast<long long>(index));
    return std::nullopt;
  }
  AppEntry& entry = list[static_cast<size_t>(index)];
  // Copied before the entry is overwritten, because the caller needs the old name to remove it
  // from the filter.
  std::string old_name = entry.name;
  std::string new_name;
  if (checkHash() == 0) {
    // The edit gives the leading components (name, address, port); the old
    // digest and path stay. Components beyond the old rule's are appended.
    std::vector<std::string> parts = SplitAtSlash(old_name);
    std::vector<std::string> edits = SplitAtSlash(edited);
    for (size_t i = 0; i < edits.size(); ++i) {
      if (i < parts.size()) {
        parts[i] = edits[i];
      } else {
        parts.push_back(edits[i]);
      }
    }
    new_name = JoinWithSlash(parts);
  } else {
    new_name = edited;
  }
  entry.name = new_name;
  setAppList(std::move(list));
  return old_name;
}

// A rule already in the list is ignored. The change stays in memory until the configuration is
// saved.
void KestruneConfGui::addSelectedAppToConf(const std::string& rule) {
  std::vector<AppEntry> list = appList().value_or(std::vector<AppEntry>{});
  AppEntry entry{rule};
  for (const AppEntry& e : list) {
    if (e == entry) return;
  }
  list.push_back(std::move(entry));
  setAppList(std::move(list));
}

// The filter is asked first, and the list is changed whatever the answer. Only the first matching
// row goes, and the loop ends there because erase invalidates the iterator.
void KestruneConfGui::delAppFromKext(const std::string& rule) {
  {
    KestruneClient client(kernel_control());
    client.removeApp(rule);
  }
  if (!appList()) return;
  std::vector<AppEntry> list = *appList();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->name == rule) {
      list.erase(it);
      break;
    }
  }
  setAppList(std::move(list));
}

// Sends the switches and then the written rules. Rules that the filter holds beyond the list are
// not removed here.
bool KestruneConfGui::writeConfigurationToKext() {
  KestruneClient client(kernel_control());
  // Failures are logged by the client; the file write that follows finds
  // out whether the filter now holds the list (its count check).
  for (const FilterOption* sw : SwitchOptions()) client.SetSwitch(*sw, switchValue(*sw));
  if (appList()) {
    for (const AppEntry& e : *appList()) {
      if (Written(e)) client.addApp(e.name);
    }
  }
  return true;
}

// Renders the model as it stands, without reloading from the filter, so edits are kept. A refused
// rendering is shown to the user, or logged when there is no alert panel, and gives -1 before the
// helper is contacted.
int32_t KestruneConfGui::writeConfigurationToFile() {
  std::optional<std::string> text = transformConfToString();
  if (!text) {
    if (alerts_ != nullptr) {
      alerts_->NSRunAlertPanel(kConfGuiErrorTitle, kConfGuiErrorMessage, kConfGuiErrorButton);
    } else {
      NSLog("%s: %s", kConfGuiErrorTitle, kConfGuiErrorMessage);
    }
    return -1;
  }
  PlistRef request = Plist::NewDictionary();
  request->Set(kPHCommandKey, Plist::NewString(kKSWriteConfigFileCommand));
  request->Set(kKSConfigFileContentsKey, Plist::NewString(*text));

  // The bundle identifier and the authorization must have been set before a save gets this far.
  PH_ASSERT_FILE("KestruneConfGui", !prefPaneBundleId_.empty());
  PH_ASSERT_FILE("KestruneConfGui", prefPaneAuthRef_ != nullptr);

  return SendHelperRequestWithRepair(helper_, bundles_, prefPaneAuthRef_, prefPaneBundleId_,
                                     request);
}

// The result is true whatever the two steps return, so it tells a caller nothing about failure.
bool KestruneConfGui::writeKestruneConfiguration() {
  writeConfigurationToKext();
  writeConfigurationToFile();
  return true;
}

}  // namespace kestrune
