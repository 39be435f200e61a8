// KestruneConfGui: the configuration editor. It adds to the model the editing
// steps of a table of application rules, the push of the whole model into
// the filter, and a file write that goes through the privileged helper tool
// (the caller is not root): when that request fails for any reason but a
// cancelled authorization, it diagnoses and repairs the helper tool's
// installation from the preference-pane bundle and sends the request once
// more.
//
// One use per editor: create it (it loads from the filter), give it the
// bundle identifier and the authorization, edit, apply, destroy:
//
//   UserInterfaceConfGuiAlerts alerts(ui);
//   KestruneConfGui conf({.control = control, .alerts = &alerts});
//   conf.setPrefPaneBundleId("com.corvitan.Kestrune");
//   conf.setPrefPaneAuthRef(authRef);
//   conf.writeKestruneConfiguration();
//
// Threading: the application's main thread. The file write blocks it (the
// authorization dialog, the connection, during a repair the install tool).
#ifndef KESTRUNE_CONFIG_EDITOR_KESTRUNE_CONF_GUI_H_
#define KESTRUNE_CONFIG_EDITOR_KESTRUNE_CONF_GUI_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config_editor/conf_gui_ui.h"
#include "config/kestrune_conf.h"
#include "helper_channel/ph_client.h"
#include "platform/auth/authorization.h"
#include "platform/plist/bundle.h"
#include "platform/plist/property_list.h"

namespace kestrune {

// The names the file write uses.
inline constexpr char kPrefPaneBundleIdentifier[] = "com.corvitan.Kestrune";
inline constexpr char kInstallToolName[] = "KSInstallTool";
inline constexpr char kHelperToolName[] = "KSHelperTool";
// The column of the rule table that addAppToConf edits.
inline constexpr char kAppTableColumnIdentifier[] = "name";
// The "Error" alert of a file write whose list disagrees with the filter.
inline constexpr char kConfGuiErrorTitle[] = "Error";
inline constexpr char kConfGuiErrorMessage[] =
    "Error while reading application list, will not overwrite config file.";
inline constexpr char kConfGuiErrorButton[] = "OK";

// The helper-channel operations the file write uses; the real one is the
// client side of the helper library (ph_client.h). A seam so that the
// editor's steps can be tested without a helper tool.
class ConfGuiHelperChannel {
 public:
  virtual ~ConfGuiHelperChannel() = default;
  virtual OSStatus PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry* commands,
                                                const std::string& bundleID, const PlistRef& request,
                                                PlistRef* response) = 0;
  virtual int PHDiagnoseFailure(AuthorizationRef auth, const std::string& bundleID) = 0;
  virtual OSStatus PHFixFailure(AuthorizationRef auth, const std::string& bundleID,
                                const std::string& installToolName, const std::string& helperToolName,
                                int diagnosis) = 0;
  virtual OSStatus PHGetErrorFromResponse(const PlistRef& response) = 0;
};

// The helper library's client side with `services` (null members: the real
// services). The bundle service must be the editor's, so that the tools are
// found in the bundle the editor opened.
class PHConfGuiHelperChannel : public ConfGuiHelperChannel {
 public:
  explicit PHConfGuiHelperChannel(const PHClientServices& services = {}) : services_(services) {}
  OSStatus PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry* commands,
                                        const std::string& bundleID, const PlistRef& request,
                                        PlistRef* response) override;
  int PHDiagnoseFailure(AuthorizationRef auth, const std::string& bundleID) override;
  OSStatus PHFixFailure(AuthorizationRef auth, const std::string& bundleID, const std::string& installToolName,
                        const std::string& helperToolName, int diagnosis) override;
  OSStatus PHGetErrorFromResponse(const PlistRef& response) override;

 private:
  PHClientServices services_;
};

// Sends `request` to the helper tool for `bundle_id` under `auth` (both
// borrowed), with the command table kKSCommandSet. When that fails for any
// reason but a cancelled authorization (-128, returned as it is), the helper
// tool's installation is diagnosed, the preference-pane bundle opened through
// `bundles`, the installation repaired and, if that worked, the request sent
// once more. Returns the repair's status or the last send's when either
// failed, else the command's own status from the response. The response
// and any descriptors it lists are released here. Logs "Kestrune needs to
// setup its helper tool" and the bundle found before a repair. Blocks the
// calling thread (authorization dialog, connection, install tool).
[[nodiscard]] OSStatus SendHelperRequestWithRepair(ConfGuiHelperChannel* helper,
                                                   BundleService* bundles, AuthorizationRef auth,
                                                   const std::string& bundle_id,
                                                   const PlistRef& request);

// What an editor works with. Null members mean the real service: the
// filter's channel, the file system, the bundle service, the helper
// library's client side over those. With `alerts` null the "Error" alert is
// written to the log instead of shown (for callers without a user
// interface). Borrowed; each must outlive the editor.
struct ConfGuiServices {
  KernelControl* control = nullptr;
  FileSystem* fs = nullptr;
  ConfGuiAlerts* alerts = nullptr;
  ConfGuiHelperChannel* helper = nullptr;
  BundleService* bundles = nullptr;
};

class KestruneConfGui : public KestruneConf {
 public:
  // init: the model's creation (configFileEncoding UTF-8, the file parsed),
  // then readKestruneConfiguration, whose result is not kept (after a failed
  // load the switches hold -1 and appList stays absent).
  explicit KestruneConfGui(const ConfGuiServices& services = {});
  ~KestruneConfGui() override;

  // addAppToConf: appends a row holding the placeholder "New Item/*/*//",
  // reloads `table` and starts editing, text selected, the "name" cell of the
  // first row equal to the new one (an earlier unedited placeholder row wins).
  // Nothing goes to the filter.
  void addAppToConf(ConfGuiTable* table);

  // addEditedAppToConf:atIndex: the row `index` of appList was edited to
  // `edited`. With checkHash 0 the edit's "/"-separated components replace
  // the old rule's first components one by one (the old digest and path stay
  // when the edit gives fewer; extra components of the edit are appended);
  // with any other checkHash the edit is the new rule as it stands. The old
  // rule is removed from the filter at once; the new one reaches it with the
  // next writeConfigurationToKext. An index outside appList changes nothing
  // and is logged.
  void addEditedAppToConf(const std::string& edited, int64_t index);

  // The same change of row `index` of appList, with the filter left alone:
  // for an editor that replaces the old rule only once the new one is in
  // the filter (the preference pane, at Apply), so that the application is
  // never without a rule in between. An index outside appList changes
  // nothing and is logged.
  void replaceAppInList(const std::string& edited, int64_t index);

  // addSelectedAppToConf: appends the rule unless appList holds it already.
  // Nothing goes to the filter.
  void addSelectedAppToConf(const std::string& rule);

  // delAppFromKext: removes the rule from the filter, and the first equal
  // entry (if any) from appList.
  void delAppFromKext(const std::string& rule);

  // Pushes the model into the filter with one client: the six switches
  // (enabled, log level, block all out, whitelist, block incoming, check
  // hash), then addApp for every entry that is neither the placeholder nor
  // empty. Failures are logged by the client. Always true.
  bool writeConfigurationToKext();

  // Renders the model as it stands (not reloaded) and asks the helper tool to
  // write it as /etc/kestrune.conf ("WriteConfigFile"). Returns: -1 after the
  // "Error" alert when the list disagrees with the filter; -128 when the
  // user cancelled the authorization (nothing more is done); otherwise, when
  // the request fails, the helper tool's installation is diagnosed, the
  // preference-pane bundle opened, the installation repaired and, if that
  // worked, the request sent once more: the repair's status or the second
  // request's; finally the command's own status (0 written, readErr,
  // writErr).
  // Contracts: prefPaneBundleId and prefPaneAuthRef set (assertion).
  int32_t writeConfigurationToFile() override;

  // writeConfigurationToKext, then writeConfigurationToFile. Always true.
  bool writeKestruneConfiguration() override;

  // The authorization under which the helper tool is asked; borrowed (the
  // caller keeps it valid while the editor is used, and frees it).
  AuthorizationRef prefPaneAuthRef() const { return prefPaneAuthRef_; }
  void setPrefPaneAuthRef(AuthorizationRef auth) { prefPaneAuthRef_ = auth; }
  // The helper tool's label, the preference pane's bundle identifier.
  const std::string& prefPaneBundleId() const { return prefPaneBundleId_; }
  void setPrefPaneBundleId(const std::string& bundleId) { prefPaneBundleId_ = bundleId; }

 private:
  // Replaces row `index` of appList as addEditedAppToConf describes; the
  // old rule text, or nothing for an index outside the list (logged).
  std::optional<std::string> ReplaceInList(const std::string& edited, int64_t index);

  ConfGuiAlerts* alerts_;
  BundleService* bundles_;
  ConfGuiHelperChannel* helper_;
  std::unique_ptr<PHConfGuiHelperChannel> own_helper_;
  AuthorizationRef prefPaneAuthRef_ = nullptr;
  std::string prefPaneBundleId_;
};

}  // namespace kestrune

#endif  // KESTRUNE_CONFIG_EDITOR_KESTRUNE_CONF_GUI_H_
