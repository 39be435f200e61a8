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

}  // namespace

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
  addAppToAppList(name, addr, port, path, hash);
}

void KestruneNotifyActions::addAppToAppList(const std::string& name, const std::string& remoteAddr,
                                            const std::string& remotePort, const std::string& path,
                                            const std::optional<std::string>& hash) {
  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kShapeNameAnyAny);
  alert->addButtonWithTitle(kShapeNameAnyPort);
  alert->addButtonWithTitle(kShapeNameAddrAny);
  alert->addButtonWithTitle(kShapeNameAddrPort);
  alert->addButtonWithTitle(kCancel);
  alert->setInformativeText(kAddInformative);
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

  if (!EnsureAuthorized()) return;
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  if (notifier == nullptr) return;
  // A failure is logged by the kernel client; the persisting step below
  // rewrites the file from what the filter then holds.
  notifier->addApp(rule);
  PersistAndAnnounce();
}

void KestruneNotifyActions::removeAppFromAppList(const std::string& rule) {
  KestruneNotifier* notifier = KestruneNotifyAppDelegate::notifier();
  if (notifier == nullptr) return;
  // Without the digest check the digest and path mean nothing to the user:
  // show name/address/port only.
  std::string shown = rule;
  if (!notifier->isCheckHash()) {
    std::vector<std::string_view> parts = Split(rule, '/');
    if (parts.size() >= 4) {
      shown = std::string(parts[0]) + "/" + std::string(parts[1]) + "/" + std::string(parts[2]);
    }
  }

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

bool KestruneNotifyActions::EnsureAuthorized() {
  if (authorized_) return true;
  authorizeNotifyer();
  if (authorized_) return true;
  // The person who cancelled the dialog knows; a refusal they never saw
  // (no agent to ask them, a policy that says no) is told.
  if (last_status_ != errAuthorizationCanceled) ShowRefusedAlert();
  return false;
}

std::string RefusedAuthorizationMessage(const std::string& reason) {
  std::string text = kRefusedAuthorization;
  if (!reason.empty()) text += ": " + reason;
  return text + ". " + kRuleNotChanged;
}

void KestruneNotifyActions::ShowRefusedAlert() {
  std::unique_ptr<Alert> alert = delegate_->ui()->newAlert();
  alert->addButtonWithTitle(kOK);
  alert->setMessageText(RefusedAuthorizationMessage(last_refusal_reason_));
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
