// KestruneNotifyActions: what a click on one of the notifier's notifications
// and the "authorized" menu item do. A click builds the candidate rule texts
// of the clicked connection (name/address/port, name/address/*,
// name/*/port, name/*/*, each with the executable's digest and path), and
// offers the removal of the first one the filter's list holds, or else the
// addition of one of the four shapes. A confirmed change goes to the filter
// at once, is persisted through the ConfigurationPersister under the
// application's authorization, and is announced by the distributed
// notification "KestruneNotifyNotification".
//
// The authorization (the right "system.preferences.security") is acquired on
// the first confirmed change or from the menu item, and held until the user
// gives it up from the menu item.
//
// Threading: main thread only, like the alerts it shows.
#ifndef KESTRUNE_NOTIFIER_NOTIFY_ACTIONS_H_
#define KESTRUNE_NOTIFIER_NOTIFY_ACTIONS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/app_delegate.h"
#include "notifier/configuration_persister.h"
#include "notifier/notification_actions.h"
#include "platform/auth/authorization.h"
#include "platform/base/file_stream.h"
#include "platform/ui/ui.h"

namespace kestrune {

// The flags the notifier asks for kKestruneRight with: interaction allowed |
// extend rights | preauthorize (19).
inline constexpr AuthorizationFlags kNotifierAuthFlags = kAuthorizationFlagInteractionAllowed |
                                                         kAuthorizationFlagExtendRights |
                                                         kAuthorizationFlagPreAuthorize;
// The distributed notification posted after each change.
inline constexpr char kKestruneNotifyNotification[] = "KestruneNotifyNotification";
// The alert of a click whose process name cannot be part of a rule.
inline constexpr char kBadAppNameMessage[] = "Cannot make a rule for this application name.";

// The alert of a change that could not be made because the right was
// refused (not cancelled): RefusedAuthorizationMessage(reason) is
// "Administrator permission was not granted: <reason>. The rule was not
// changed.", without ": <reason>" when the authority gave none.
inline constexpr char kRefusedAuthorization[] = "Administrator permission was not granted";
inline constexpr char kRuleNotChanged[] = "The rule was not changed.";
std::string RefusedAuthorizationMessage(const std::string& reason);

// Whether a process name can stand as a rule's first component: it holds no
// "/" (which would shift the rule's components) and no control character
// (C0, DEL or C1; a line feed would add lines to the configuration file).
bool IsRuleSafeAppName(std::string_view name);

class KestruneNotifyActions : public NotificationActions {
 public:
  // All borrowed; each must outlive the actions. The notifier is the
  // delegate's process-wide one (KestruneNotifyAppDelegate::notifier()),
  // looked up at each click, so the actions may be made before launch.
  KestruneNotifyActions(KestruneNotifyAppDelegate* delegate, Authorization* authorization,
                        ConfigurationPersister* persister,
                        FileStreams* streams = DefaultFileStreams());
  // The same, owning the persister (the application's: it lives as long as
  // the actions).
  KestruneNotifyActions(KestruneNotifyAppDelegate* delegate, Authorization* authorization,
                        std::unique_ptr<ConfigurationPersister> persister,
                        FileStreams* streams = DefaultFileStreams());
  // Frees a held authorization.
  ~KestruneNotifyActions() override;
  KestruneNotifyActions(const KestruneNotifyActions&) = delete;
  KestruneNotifyActions& operator=(const KestruneNotifyActions&) = delete;

  // userNotificationCenter:didActivateNotification: reads "app",
  // "remoteAddr", "remotePort" and "appPath"; a name that fails
  // IsRuleSafeAppName gets an alert and changes nothing. Otherwise digests
  // the executable (an unreadable one gives an empty digest position), tests
  // the four rule texts in the order name/address/port, name/address/*,
  // name/*/port, name/*/* and calls removeAppFromAppList with the first one
  // found, else addAppToAppList.
  void didActivateNotification(const UserNotification& notification) override;

  // addAppToAppList:remoteAddr:remotePort:path:hash: asks for the rule shape
  // (five buttons: four shapes and "Cancel"); on a shape, acquires the
  // authorization if needed (ending without a change when it is not given:
  // silently when the user cancelled, with the refusal alert otherwise), adds the rule to
  // the filter, persists and posts the distributed notification. `hash` is
  // ignored when `path` is empty; with a path and no hash the digest
  // position is empty.
  void addAppToAppList(const std::string& name, const std::string& remoteAddr,
                       const std::string& remotePort, const std::string& path,
                       const std::optional<std::string>& hash);

  // removeAppFromAppList: asks "OK"/"Cancel" about `rule` (shown as
  // name/address/port while the filter's digest check is off); on "OK",
  // acquires the authorization if needed (a right not given ends it as for
  // adding), removes the whole rule text from the filter, persists and posts
  // the distributed notification.
  void removeAppFromAppList(const std::string& rule);

  // authorizeNotifyer: creates an authorization and asks for the right with
  // flags 19 (the user may be asked for an administrator's credentials). On
  // success authorized() becomes true and the delegate's toggleAuthorized
  // shows on; on failure nothing changes (the new authorization is freed).
  void authorizeNotifyer();
  // deAuthorizeNotifyer: frees the authorization (default flags). On success
  // authorized() becomes false and toggleAuthorized shows off; on failure
  // nothing changes.
  void deAuthorizeNotifyer();

  // toggleAuthorizedAction: a sender not on acquires the authorization (and
  // shows on when it was granted); one on gives it up (and shows off).
  void toggleAuthorizedAction(MenuItem* sender) override;
  void persistAnsweredRule() override;

  bool authorized() const { return authorized_; }
  AuthorizationRef authorization() const { return auth_ref_; }

 private:
  // Acquires the authorization unless held; whether it is held afterwards.
  // A refusal that was not the user's own cancel gets an alert that says so.
  bool EnsureAuthorized();
  void ShowRefusedAlert();
  // Persists the filter's configuration and announces it.
  void PersistAndAnnounce();
  void ShowBadNameAlert();

  KestruneNotifyAppDelegate* delegate_;
  Authorization* authorization_;
  std::unique_ptr<ConfigurationPersister> own_persister_;
  ConfigurationPersister* persister_;
  FileStreams* streams_;
  AuthorizationRef auth_ref_ = nullptr;
  bool authorized_ = false;
  // The last acquisition's status and, when refused, the authority's reason.
  OSStatus last_status_ = errAuthorizationSuccess;
  std::string last_refusal_reason_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_NOTIFY_ACTIONS_H_
