#include "notifier/notify_actions.h"

#include <memory>
#include <vector>

#include "kext_client/sha1_digest.h"
#include "notification_center/user_info.h"
#include "notifier/kestrune_notifier.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

// The alerts' texts and buttons.
constexpr char kShapeNameAnyAny[] = "N/*/*";
constexpr char kShapeNameAnyPort[] = "N/*/P";
constexpr char kShapeNameAddrAny[] = "N/A/*";
constexpr char kShapeNameAddrPort[] = "N/A/P";
constexpr char kCancel[] = "Cancel";
constexpr char kOK[] = "OK";
constexpr char kAddInformative[] =
    "Click one of the four Name/Address/Port buttons to create a new item.";

// The part of a rule text after the port: "//" without a path (no digest,
// no path), else "/", the digest text (empty when the file could not be
// digested) and the path, which brings its own leading "/".
std::string Tail(const std::string& path, const std::optional<std::string>& hash) {
  if (path.empty()) return "//";
  return "/" + hash.value_or("") + path;
}

std::string Rule(const std::string& name, const std::string& addr, const std::string& port,
                 const std::string& tail) {
  return name + "/" + addr + "/" + port + tail;
}

std::string UserInfo(const UserNotification& n, const char* key) {
  auto it = n.userInfo.find(key);
  return it == n.userInfo.end() ? std::string() : it->second;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A rule text's first three components; false when it has fewer.
bool RuleParts(std::string_view rule, std::string_view* name, std::string_view* addr,
               std::string_view* port, std::string_view* hash) {
  std::vector<std::string_view> parts = Split(rule, '/');
  if (parts.size() < 3) return false;
  *name = parts[0];
  *addr = parts[1];
  *port = parts[2];
  *hash = parts.size() > 3 ? parts[3] : std::string_view();
  return true;
}

}  // namespace

AdditionWords AdditionWordsFor(const std::string& name, const std::string& addr,
                               const std::string& port, bool incoming,
                               const kestrune_stats* stats) {
  AdditionWords words;
  bool allow = stats != nullptr && stats->whiteList != 0;
  std::string verb = allow ? "allowed" : "blocked";
  if (incoming) {
    std::string head = "Incoming connections to " + name + " will be " + verb;
    words.tooltips[0] = head + " from every address, on every port";
    words.tooltips[1] = head + " on port " + port + " only, from every address";
    words.tooltips[2] = head + " from " + addr + " only, on every port";
    words.tooltips[3] = head + " from " + addr + " on port " + port + " only";
  } else {
    std::string head = name + " will be " + verb + (allow ? " to " : " from ");
    words.tooltips[0] = head + "every address and port";
    words.tooltips[1] = head + "port " + port + " only, at every address";
    words.tooltips[2] = head + addr + " only, on every port";
    words.tooltips[3] = head + addr + " port " + port + " only";
  }
  if (stats == nullptr) return words;
  if (stats->kextEnabled == 0) {
    words.line = "Filtering is off: a new rule does nothing until filtering is turned on.";
  } else if (allow) {
    words.line = "Filtering is on in whitelist mode: a rule lets " + name +
                 " through; what no rule names is blocked.";
  } else {
    words.line = "Filtering is on in list mode: a rule blocks " + name +
                 "; what no rule names is allowed.";
  }
  // A switch that blocks this direction outright decides before any rule.
  if (stats->kextEnabled != 0 && !incoming && stats->blockAllOut != 0) {
    words.line += " All outgoing connections are blocked now, whatever the rules say.";
  } else if (stats->kextEnabled != 0 && incoming && stats->blockIncon != 0) {
    words.line += " All incoming connections are blocked now, whatever the rules say.";
  }
  return words;
}

std::vector<std::string> MatchedRules(const std::vector<std::string>& list, const std::string& name,
                                      const std::string& addr, const std::string& port, int32_t rule,
                                      bool check_hash) {
  std::vector<std::string> matched;
  std::string_view n, a, p, h;
  // The entry the filter named, while the list still has it at that place.
  if (rule >= 0 && static_cast<size_t>(rule) < list.size() &&
      RuleParts(list[rule], &n, &a, &p, &h) && n == name) {
    matched.push_back(list[rule]);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (static_cast<int32_t>(i) == rule && !matched.empty()) continue;
    if (!RuleParts(list[i], &n, &a, &p, &h) || n != name) continue;
    if (a != "*" && a != addr) continue;
    if (p != "*" && p != port) continue;
    // Whether the digest would have matched is not known here: such an
    // entry is offered only when it is the one the filter named.
    if (check_hash && !h.empty()) continue;
    matched.push_back(list[i]);
  }
  return matched;
}

bool IsRuleSafeAppName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
    // C1 controls U+0080..U+009F, in UTF-8 0xC2 0x80..0x9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

KestruneNotifyActions::KestruneNotifyActions(KestruneNotifyAppDelegate* delegate,
                                             Authorization* authorization,
                                             ConfigurationPersister* persister,
                                             FileStreams* streams)
    : delegate_(delegate), authorization_(authorization), persister_(persister), streams_(streams) {}

KestruneNotifyActions::KestruneNotifyActions(KestruneNotifyAppDelegate* delegate,
                                             Authorization* authorization,
                                             std::unique_ptr<ConfigurationPersister> persister,
                                             FileStreams* streams)
    : KestruneNotifyActions(delegate, authorization, persister.get(), streams) {
  own_persister_ = std::move(persister);
}

KestruneNotifyActions::~KestruneNotifyActions() {
  if (auth_ref_ != nullptr) authorization_->AuthorizationFree(auth_ref_, kAuthorizationFlagDefaults);
}

void KestruneNotifyActions::didActivateNotification(const UserNotification& notification) {
  // Any activation counts; the notification's kind is not looked at.
  std::string name = UserInfo(notification, kUserInfoApp);
  std::string addr = UserInfo(notification, kUserInfoRemoteAddr);
  std::string port = UserInfo(notification, kUserInfoRemotePort);
  std::string path = UserInfo(notification, kUserInfoAppPath);

  // A notification of no connection (the filter has stopped) has no rule
  // to offer.
  if (name.empty()) return;
  // On Linux a process names itself: a "/" would shift the rule's
  // components and a line feed would add lines to the configuration file.
  if (!IsRuleSafeAppName(name)) {
    ShowBadNameAlert();
    return;
  }
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  if (notifier == nullptr) {
    NSLog("notification clicked before the notifier was made");
    return;
  }

  // An incoming connection came from a passing port of the client; the
  // port it came to is the one its rules name.
  bool incoming = UserInfo(notification, kUserInfoDirection) == "in";
  std::string local_port = UserInfo(notification, kUserInfoLocalPort);
  if (incoming && !local_port.empty()) port = local_port;

  // A blocked connection: the rules that blocked it, as the filter matched
  // them, never by a digest read now from a process that may have gone.
  if (UserInfo(notification, kUserInfoBlocked) == "1") {
    std::string rule_text = UserInfo(notification, kUserInfoRule);
    int32_t rule = -1;
    if (!rule_text.empty() && rule_text.size() <= 9 &&
        rule_text.find_first_not_of("0123456789") == std::string::npos) {
      rule = std::stoi(rule_text);
    }
    std::optional<std::vector<std::string>> list = notifier->appList();
    if (list) {
      std::vector<std::string> matched =
          MatchedRules(*list, name, addr, port, rule, notifier->isCheckHash());
      if (!matched.empty()) {
        removeAppsFromAppList(matched);
        return;
      }
    }
  }

  std::optional<std::string> hash;
  if (!path.empty()) hash = SHA1DigestOfFile(path, kDefaultDigestChunk, streams_);
  std::string tail = Tail(path, hash);

  // The most specific rule first; the first one the list holds is offered
  // for removal and the others are not asked about.
  const std::string candidates[] = {
      Rule(name, addr, port, tail),
      Rule(name, addr, "*", tail),
      Rule(name, "*", port, tail),
      Rule(name, "*", "*", tail),
  };
  for (const std::string& rule : candidates) {
    if (notifier->isAppInList(rule)) {
      removeAppFromAppList(rule);
      return;
    }
  }
  addAppToAppList(name, addr, port, path, hash, incoming);
}

void KestruneNotifyActions::addAppToAppList(const std::string& name, const std::string& remoteAddr,
                                            const std::string& remotePort, const std::string& path,
                                            const std::optional<std::string>& hash, bool incoming) {
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  std::optional<kestrune_stats> stats;
  if (notifier != nullptr) stats = notifier->readStats();
  AdditionWords words =
      AdditionWordsFor(name, remoteAddr, remotePort, incoming, stats ? &*stats : nullptr);
  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kShapeNameAnyAny);
  alert->addButtonWithTitle(kShapeNameAnyPort);
  alert->addButtonWithTitle(kShapeNameAddrAny);
  alert->addButtonWithTitle(kShapeNameAddrPort);
  alert->addButtonWithTitle(kCancel);
  for (int i = 0; i < 4; ++i) alert->setButtonToolTip(i, words.tooltips[i]);
  // The Part's own text first; what the rule does in plain words below it.
  alert->setInformativeText(words.line.empty() ? std::string(kAddInformative)
                                               : std::string(kAddInformative) + "\n\n" + words.line);
  alert->setMessageText("Add app " + name + "/" + remoteAddr + "/" + remotePort +
                        " to Application List?");
  alert->setAlertStyle(NSWarningAlertStyle);
  long result = alert->runModal();
  alert.reset();

  std::string rule;
  switch (result) {
    case NSAlertFirstButtonReturn:
      rule = name + "/*/*";
      break;
    case NSAlertFirstButtonReturn + 1:
      rule = name + "/*/" + remotePort;
      break;
    case NSAlertFirstButtonReturn + 2:
      rule = name + "/" + remoteAddr + "/*";
      break;
    case NSAlertFirstButtonReturn + 3:
      rule = name + "/" + remoteAddr + "/" + remotePort;
      break;
    default:
      return;  // "Cancel" (or a closed alert): nothing changes, nothing is asked
  }
  rule += Tail(path, hash);
  if (notifier == nullptr) return;

  // An equal rule already listed is named, never added twice: equal in
  // name, address and port, and in digest while the digest check is on.
  bool check_hash = notifier->isCheckHash();
  std::string_view n, a, p, h;
  if (std::optional<std::vector<std::string>> list = notifier->appList();
      list && RuleParts(rule, &n, &a, &p, &h)) {
    std::string_view digest = h;
    for (const std::string& listed : *list) {
      std::string_view ln, la, lp, lh;
      if (!RuleParts(listed, &ln, &la, &lp, &lh)) continue;
      if (ln != n || la != a || lp != p || (check_hash && lh != digest)) continue;
      std::unique_ptr<Alert> same = delegate_->ui()->newAlert();
      same->addButtonWithTitle(kOK);
      same->setMessageText(ShownRule(listed, check_hash) +
                           " is already in the Application List; nothing was added.");
      same->setAlertStyle(NSInformationalAlertStyle);
      same->runModal();
      return;
    }
  }

  if (!EnsureAuthorized()) return;
  // A failure is logged by the kernel client; the persisting step below
  // rewrites the file from what the filter then holds.
  notifier->addApp(rule);
  PersistAndAnnounce();
  // A rule while filtering is off does nothing: say so, and offer the way.
  if (stats && stats->kextEnabled == 0) OfferFilteringOn(rule);
}

void KestruneNotifyActions::OfferFilteringOn(const std::string& rule) {
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  if (notifier == nullptr) return;
  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kTurnFilteringOn);
  alert->addButtonWithTitle("Not Now");
  alert->setMessageText("The rule " + ShownRule(rule, notifier->isCheckHash()) +
                        " was added, but filtering is off: it does nothing yet.");
  alert->setInformativeText("Turn filtering on to let the rules act.");
  alert->setAlertStyle(NSWarningAlertStyle);
  long result = alert->runModal();
  alert.reset();
  if (result != NSAlertFirstButtonReturn) return;
  if (!notifier->setFilteringOn(true)) return;  // the client logged why
  PersistAndAnnounce();
  if (delegate_->toggleFiltering != nullptr) delegate_->toggleFiltering->setState(NSOnState);
}

void KestruneNotifyActions::removeAppsFromAppList(const std::vector<std::string>& rules) {
  if (rules.empty()) return;
  if (rules.size() == 1) {
    removeAppFromAppList(rules[0]);
    return;
  }
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  if (notifier == nullptr) return;
  bool check_hash = notifier->isCheckHash();
  std::string listed;
  for (const std::string& rule : rules) {
    if (!listed.empty()) listed += "\n";
    listed += ShownRule(rule, check_hash);
  }
  std::string_view name, a, p, h;
  if (!RuleParts(rules[0], &name, &a, &p, &h)) name = rules[0];
  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kOK);
  alert->addButtonWithTitle(kCancel);
  alert->setMessageText("Remove " + std::to_string(rules.size()) + " rules of " + std::string(name) +
                        " from Application List?");
  alert->setInformativeText(listed);
  alert->setAlertStyle(NSWarningAlertStyle);
  long result = alert->runModal();
  alert.reset();
  if (result != NSAlertFirstButtonReturn) return;
  if (!EnsureAuthorized()) return;
  for (const std::string& rule : rules) notifier->removeApp(rule);
  PersistAndAnnounce();
}

std::string KestruneNotifyActions::ShownRule(const std::string& rule, bool check_hash) const {
  // Without the digest check the digest and path mean nothing to the user:
  // show name/address/port only.
  if (check_hash) return rule;
  std::vector<std::string_view> parts = Split(rule, '/');
  if (parts.size() < 4) return rule;
  return std::string(parts[0]) + "/" + std::string(parts[1]) + "/" + std::string(parts[2]);
}

void KestruneNotifyActions::toggleFilteringAction(MenuItem* sender) {
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  if (notifier == nullptr) return;
  bool on = sender->state() != NSOnState;
  // As the other changes: under the application's authorization, and the
  // filter asks the authority about this process itself.
  if (!EnsureAuthorized(kFilteringNotChanged)) return;
  if (notifier->setFilteringOn(on)) PersistAndAnnounce();
  std::optional<kestrune_stats> stats = notifier->readStats();
  if (stats) sender->setState(stats->kextEnabled != 0 ? NSOnState : NSOffState);
}

void KestruneNotifyActions::removeAppFromAppList(const std::string& rule) {
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  if (notifier == nullptr) return;
  std::string shown = ShownRule(rule, notifier->isCheckHash());

  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kOK);
  alert->addButtonWithTitle(kCancel);
  alert->setMessageText("Remove app " + shown + " from Application List?");
  alert->setAlertStyle(NSWarningAlertStyle);
  long result = alert->runModal();
  alert.reset();
  if (result != NSAlertFirstButtonReturn) return;

  if (!EnsureAuthorized()) return;
  notifier->removeApp(rule);  // the whole text, not the one shown
  PersistAndAnnounce();
}

void KestruneNotifyActions::authorizeNotifyer() {
  AuthorizationRef ref = nullptr;
  last_refusal_reason_.clear();
  OSStatus status = authorization_->AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
  last_status_ = status;
  if (status != errAuthorizationSuccess || ref == nullptr) {
    if (status == errAuthorizationSuccess) last_status_ = errAuthorizationInternal;
    return;
  }

  AuthorizationItem item{kKestruneRight, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  status = authorization_->AuthorizationCopyRights(ref, &rights, nullptr, kNotifierAuthFlags, nullptr);
  last_status_ = status;
  if (status != errAuthorizationSuccess) {
    last_refusal_reason_ = AuthorizationRefusalReason(ref);
    // Refused or cancelled: the object is of no further use, and the next
    // attempt makes a new one, so free it rather than let it leak.
    authorization_->AuthorizationFree(ref, kAuthorizationFlagDefaults);
    return;
  }
  // Only one object is held at a time; an earlier one (a failed give-up)
  // is replaced.
  if (auth_ref_ != nullptr) authorization_->AuthorizationFree(auth_ref_, kAuthorizationFlagDefaults);
  auth_ref_ = ref;
  authorized_ = true;
  if (delegate_->toggleAuthorized != nullptr) delegate_->toggleAuthorized->setState(NSOnState);
}

void KestruneNotifyActions::deAuthorizeNotifyer() {
  // Default flags: shared credentials are kept.
  OSStatus status = authorization_->AuthorizationFree(auth_ref_, kAuthorizationFlagDefaults);
  if (status != errAuthorizationSuccess) return;
  auth_ref_ = nullptr;
  authorized_ = false;
  if (delegate_->toggleAuthorized != nullptr) delegate_->toggleAuthorized->setState(NSOffState);
}

void KestruneNotifyActions::toggleAuthorizedAction(MenuItem* sender) {
  if (sender->state() != NSOnState) {
    authorizeNotifyer();
    if (authorized_) sender->setState(NSOnState);
  } else {
    deAuthorizeNotifyer();
    if (!authorized_) sender->setState(NSOffState);
  }
}

bool KestruneNotifyActions::EnsureAuthorized(const char* unchanged) {
  if (authorized_) return true;
  authorizeNotifyer();
  if (authorized_) return true;
  // The person who cancelled the dialog knows; a refusal they never saw
  // (no agent to ask them, a policy that says no) is told.
  if (last_status_ != errAuthorizationCanceled) ShowRefusedAlert(unchanged);
  return false;
}

std::string RefusedAuthorizationMessage(const std::string& reason, const char* unchanged) {
  std::string text = kRefusedAuthorization;
  if (!reason.empty()) text += ": " + reason;
  return text + ". " + unchanged;
}

void KestruneNotifyActions::ShowRefusedAlert(const char* unchanged) {
  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kOK);
  alert->setMessageText(RefusedAuthorizationMessage(last_refusal_reason_, unchanged));
  alert->setAlertStyle(NSWarningAlertStyle);
  alert->runModal();
}

void KestruneNotifyActions::persistAnsweredRule() {
  if (!EnsureAuthorized()) return;
  PersistAndAnnounce();
}

void KestruneNotifyActions::PersistAndAnnounce() {
  persister_->persistConfiguration(auth_ref_);
  delegate_->ui()->defaultDistributedCenter()->postNotificationName(kKestruneNotifyNotification, "");
}

void KestruneNotifyActions::ShowBadNameAlert() {
  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kOK);
  alert->setMessageText(kBadAppNameMessage);
  alert->setAlertStyle(NSWarningAlertStyle);
  alert->runModal();
}

}  // namespace kestrune
