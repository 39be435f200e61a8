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
#include <vector>

#include "kext_client/records.h"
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
// changed.", without ": <reason>" when the authority gave none; for the
// filtering switch, `unchanged` is kFilteringNotChanged.
inline constexpr char kRefusedAuthorization[] = "Administrator permission was not granted";
inline constexpr char kRuleNotChanged[] = "The rule was not changed.";
inline constexpr char kFilteringNotChanged[] = "Filtering was not changed.";
std::string RefusedAuthorizationMessage(const std::string& reason,
                                        const char* unchanged = kRuleNotChanged);

// The words an addition alert adds to the Part's own texts: a line that
// says what a new rule does in the filter's current mode, and for each of
// the four shapes (N/*/*, N/*/P, N/A/*, N/A/P) a tooltip that says what
// that rule will do ("pip3 will be blocked from every address and port",
// "pip3 will be allowed to 127.0.0.19 port 8080 only"); the line also names
// a switch that blocks the connection's direction outright. `stats` null:
// the filter's mode is not known, and the line is empty. Pure.
struct AdditionWords {
  std::string line;
  std::string tooltips[4];
};
AdditionWords AdditionWordsFor(const std::string& name, const std::string& addr,
                               const std::string& port, bool incoming,
                               const kestrune_stats* stats);

// The rules of `list` that decided a blocked connection of `name` to
// `addr` and `port`, as the filter matched them: the entry at place
// `rule` (the event's matchedRule; -1 none) while it still names `name`,
// then every other entry of `name` whose address and port are "*" or equal
// the connection's and whose digest takes no part (`check_hash` off, or
// the entry has none). In list order after the first; none when nothing
// fits. Pure.
std::vector<std::string> MatchedRules(const std::vector<std::string>& list, const std::string& name,
                                      const std::string& addr, const std::string& port, int32_t rule,
                                      bool check_hash);

// The alert after a rule was added while filtering is off.
inline constexpr char kTurnFilteringOn[] = "Turn Filtering On";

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
  // "remoteAddr", "remotePort" and "appPath" (and for an incoming
  // connection "localPort", which its rules name in place of the client's
  // port); a name that fails IsRuleSafeAppName gets an alert and changes
  // nothing. A blocked connection's notification whose rules the filter's
  // list still holds (MatchedRules, from the event's "rule") offers their
  // removal, whatever became of the process. Otherwise digests the
  // executable (an unreadable one gives an empty digest position), tests
  // the four rule texts in the order name/address/port, name/address/*,
  // name/*/port, name/*/* and calls removeAppFromAppList with the first one
  // found, else addAppToAppList.
  void didActivateNotification(const UserNotification& notification) override;

  // addAppToAppList:remoteAddr:remotePort:path:hash: asks for the rule shape
  // (five buttons: four shapes and "Cancel", with AdditionWordsFor's line
  // after the informative text and its tooltips); on a shape, names an
  // equal rule already listed (same name, address and port, and digest
  // while the digest check is on) in an alert instead of adding it;
  // otherwise acquires the authorization if needed (ending without a
  // change when it is not given: silently when the user cancelled, with the
  // refusal alert otherwise), adds the rule to the filter, persists and
  // posts the distributed notification. While filtering is off, an alert
  // then says the rule does nothing yet and offers kTurnFilteringOn, which
  // turns it on and persists again. `hash` is ignored when `path` is empty;
  // with a path and no hash the digest position is empty.
  void addAppToAppList(const std::string& name, const std::string& remoteAddr,
                       const std::string& remotePort, const std::string& path,
                       const std::optional<std::string>& hash, bool incoming = false);

  // Offers the removal of each of `rules` (one: removeAppFromAppList's
  // alert; several: one alert listing them all), then removes them all
  // under one authorization and persists once.
  void removeAppsFromAppList(const std::vector<std::string>& rules);

  // The "Filtering on" menu item: acquires the authorization if needed,
  // sets the filter's switch to the opposite of the item's state, persists,
  // and shows the filter's state in the item. Nothing changes when the
  // right is not given or the filter refuses.
  void toggleFilteringAction(MenuItem* sender) override;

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
  // `unchanged` ends the refusal's alert.
  bool EnsureAuthorized(const char* unchanged = kRuleNotChanged);
  void ShowRefusedAlert(const char* unchanged);
  // Persists the filter's configuration and announces it.
  void PersistAndAnnounce();
  void ShowBadNameAlert();
  // The shown form of a rule in a removal alert (name/address/port while
  // the digest check is off).
  std::string ShownRule(const std::string& rule, bool check_hash) const;
  void OfferFilteringOn(const std::string& rule);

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
