#include "notifier/kestrune_notifier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "kext_client/kestrune_client.h"
#include "kext_client/utf8.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {
namespace {

// The process-wide kernel client, used from the main thread only.
std::unique_ptr<KestruneClient> g_client;

std::atomic<bool> g_allowed{true};
std::atomic<bool> g_blocked{true};
std::atomic<bool> g_resolve{true};

constexpr size_t kRecordSize = sizeof(kestrune_info);
constexpr size_t kMessageSize = 2048;
constexpr size_t kPathBufSize = 1025;
constexpr size_t kIPv6TextSize = 64;
constexpr size_t kMaxPathUnits = 800;

// Number of UTF-16 code units of well-formed UTF-8 text.
size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Text as it crosses into the user interface: invalid bytes become U+FFFD.
// Valid text (the usual case) is copied without a second pass.
std::string Utf8Text(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : ReplaceInvalidUtf8(bytes);
}

}  // namespace

std::string FilterStateText(const kestrune_stats& stats) {
  // In whitelist mode the mode is what matters: only listed applications
  // get through.
  if (stats.kextEnabled != 0 && stats.whiteList != 0) return "filtering on, whitelist mode";
  std::string text = stats.kextEnabled != 0 ? "filtering on, " : "filtering off, ";
  text += std::to_string(stats.appsCount);
  text += stats.appsCount == 1 ? " rule" : " rules";
  return text;
}

KestruneNotifier::KestruneNotifier(UserNotificationCenter* center, KernelControl* control,
                                   EventLookups* lookups)
    : center_(center),
      control_(control),
      lookups_(lookups),
      host_names_(std::make_shared<HostNameLookups>(lookups)) {
  g_client = std::make_unique<KestruneClient>(control);
  // No filter at start is the receive loop's to say, once and in words
  // (NoFilterMessage); any other failure is logged as the kernel client
  // logs it.
  int err = 0;
  bool no_filter = false;
  KextWord fd = KestruneClient::openMonitoringChannel(control, &err, &no_filter);
  if (fd < 0 && !no_filter) NSLog("cannot open the filter's monitoring channel: %s\n", strerror(err));
  ks_socket_.store(fd);
}

std::string NoFilterMessage() {
  return std::string("KestruneNotify: the filter is not running (no control at ") +
         RootPath(kKernelControlDir) + "/" + kKextControlName +
         "); monitoring again once it is back";
}

void KestruneNotifier::setNotifCenterDelegate(UserNotificationCenterDelegate* delegate) {
  center_->setDelegate(delegate);
}

void KestruneNotifier::readNetworkActivity() {
  alignas(kestrune_info) unsigned char buf[kRecordSize];
  for (;;) {
    // The low 32 bits are the descriptor; -1 stays -1 and fails at once.
    int fd = static_cast<int>(static_cast<uint32_t>(ks_socket_.load() & 0xffffffff));
    SysResult r = control_->recv(fd, buf, sizeof(buf), 0);
    if (!r.ok() || r.value != static_cast<long>(kRecordSize)) return;
    TLENotify(reinterpret_cast<const kestrune_info*>(buf));
  }
}

void KestruneNotifier::monitorNetworkActivity() {
  bool monitoring = true;
  for (;;) {
    readNetworkActivity();
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      if (stopping_) return;
    }
    // The channel has ended (or never opened): close it before the next one,
    // taking it out of gKSSoket first so that the signal handler never
    // closes a descriptor that has been reused.
    int64_t old = ks_socket_.exchange(-1);
    if (old >= 0) control_->close(static_cast<int>(old & 0xffffffff)).IgnoreError();
    if (monitoring) {
      monitoring = false;
      NSLog("%s", NoFilterMessage().c_str());
      if (observer_) observer_(false);
    }
    std::chrono::milliseconds delay = first_retry_;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(stop_mu_);
        if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
      }
      // Not through the process-wide client, which belongs to the main thread.
      KextWord fd = KestruneClient::openMonitoringChannel(control_);
      if (fd >= 0) {
        ks_socket_.store(fd);
        break;
      }
      delay = std::min(delay * 2, longest_retry_);
    }
    monitoring = true;
    NSLog("KestruneNotify: monitoring the filter again");
    if (observer_) observer_(true);
    std::lock_guard<std::mutex> lock(stop_mu_);
    if (stopping_) return;
  }
}

void KestruneNotifier::stopMonitoring() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

void KestruneNotifier::TLENotify(const kestrune_info* record) {
  if (record == nullptr) return;
  if (record->kind == kQuestionKind || record->kind == kQuestionEndKind) {
    if (question_observer_) question_observer_(*record);
    return;
  }
  ConnectionInfo info;
  if (!DecodeConnectionInfo(*record, &info)) return;  // neither outgoing nor incoming
  bool out = info.direction == Direction::kOutgoing;
  const char* arrow = out ? "->" : "<-";
  const char* title = out ? (info.blocked ? kTitleBlockOutcon : "Allow outcon")
                          : (info.blocked ? kTitleBlockIncon : "Allow incon");
  // The switch comes before every look-up: a gated event costs nothing more.
  if (!(info.blocked ? g_blocked : g_allowed).load(std::memory_order_relaxed)) return;

  const Endpoint& remote = info.remote;
  uint16_t port = remote.port;
  char addr[kIPv6TextSize];
  // inet_ntop gives inet_ntoa's dotted quad without its shared buffer.
  inet_ntop(remote.family, remote.addr, addr, sizeof(addr));

  // At most 17 bytes, also when the filter left out the NUL.
  std::string name = Utf8Text(info.name);

  char message[kMessageSize];
  snprintf(message, sizeof(message), "%s %s %s:%d", name.c_str(), arrow, addr, port);

  std::string host_name;
  if (g_resolve.load(std::memory_order_relaxed)) {
    // The record's socket address is laid out as on BSD (a length byte, then
    // a family byte); Linux's getnameinfo wants its own layout, so the
    // address is rebuilt with the family that the record's family field
    // names and the length from the address's first byte.
    sockaddr_storage ss{};
    size_t alen = remote.family == AF_INET ? 4 : 16;
    if (remote.family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = port;
      memcpy(&sin->sin_addr, remote.addr, alen);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = port;
      sin6->sin6_flowinfo = info.remote_flow;
      memcpy(&sin6->sin6_addr, remote.addr, alen);
      sin6->sin6_scope_id = info.remote_scope;
    }
    std::string key = HostNameKey(remote);
    // Waits a short while at most: a silent resolver must not hold up the
    // events behind this one (see host_name_lookups.h).
    HostNameLookups::Answer host =
        host_names_->Resolve(key, reinterpret_cast<const sockaddr*>(&ss), info.remote_length);
    // A name the user must not be shown (control or bidirectional
    // characters, an address's text: see ShownHostName) leaves the address,
    // in the message and in what the history keeps.
    if (host.name && !ShownHostName(*host.name)) host.name.reset();
    if (host.name) {
      snprintf(message, sizeof(message), "%s %s %s:%d", name.c_str(), arrow, host.name->c_str(),
               port);
      // A name that is the address's own text shows the address.
      if (*host.name != addr) host_name = *host.name;
    } else if (host.report_failure) {
      // Once per address whose lookup failed or is still under way, not for
      // each of its events.
      NSLog("could not resolve hostname");
    }
  }

  std::string path;
  char path_buf[kPathBufSize];
  // A process outside the filter's pid namespace has no pid to look up.
  int n = info.pid == kPidOutsideNamespace
              ? 0
              : lookups_->proc_pidpath(info.pid, path_buf, sizeof(path_buf));
  if (n > 0) {
    path = Utf8Text(std::string_view(path_buf, strnlen(path_buf, std::min<size_t>(n, sizeof(path_buf)))));
    if (Utf16Units(path) > kMaxPathUnits) path.clear();
  }

  char port_text[8];
  snprintf(port_text, sizeof(port_text), "%d", port);
  ConnectionFacts facts;
  facts.blocked = info.blocked;
  facts.hostName = host_name;
  facts.pid = info.pid == kPidOutsideNamespace ? 0 : info.pid;
  facts.localPort = info.local.port;
  // The record's protocol word, where the filter fills it in.
  facts.protocol = info.protocol == IPPROTO_TCP ? "TCP" : info.protocol == IPPROTO_UDP ? "UDP" : "";
  facts.incoming = !out;
  facts.rule = info.rule;
  userNotification(title, message, name, addr, port_text, path, facts);
}

void KestruneNotifier::userNotification(std::string_view title, std::string_view message,
                                        std::string_view app, std::string_view remoteAddr,
                                        std::string_view remotePort, std::string_view path,
                                        const ConnectionFacts& facts) {
  const bool blocked = facts.blocked;
  KestruneNotifyIgnoreList* list = ignore_list_.load();
  if (list != nullptr && list->containsAppNamed(TrimWhitespace(app))) return;
  UserNotification n;
  n.title = title;
  n.informativeText = message;
  n.soundName = NSUserNotificationDefaultSoundName;
  n.userInfo.emplace(kUserInfoApp, app);
  n.userInfo.emplace(kUserInfoRemoteAddr, remoteAddr);
  n.userInfo.emplace(kUserInfoRemotePort, remotePort);
  n.userInfo.emplace(kUserInfoAppPath, path);
  n.userInfo.emplace(kUserInfoHostName, facts.hostName);
  n.userInfo.emplace(kUserInfoBlocked, blocked ? "1" : "0");
  // For the list of recent connections: which process, on which local port.
  if (facts.pid > 0) n.userInfo.emplace(kUserInfoPid, std::to_string(facts.pid));
  if (facts.localPort > 0) n.userInfo.emplace(kUserInfoLocalPort, std::to_string(facts.localPort));
  if (!facts.protocol.empty()) n.userInfo.emplace(kUserInfoProtocol, facts.protocol);
  // For the banner's words and the click.
  n.userInfo.emplace(kUserInfoDirection, facts.incoming ? "in" : "out");
  n.userInfo.emplace(kUserInfoRule, facts.rule >= 0 ? std::to_string(facts.rule) : std::string());
  // A blocked connection asks for attention and looks blocked.
  if (blocked) {
    n.interruptionLevel = NSUserNotificationInterruptionLevelCritical;
    n.contentImageName = kBlockedImageName;
  }
  center_->deliverNotification(n);
  if (blocked && blocked_observer_) blocked_observer_();
}

KestruneClient* KestruneNotifier::client() { return g_client.get(); }

bool KestruneNotifier::isAppInList(std::string_view rule) {
  std::optional<std::string> apps = g_client->readApps();
  return apps && apps->find(rule) != std::string::npos;
}

std::optional<std::vector<std::string>> KestruneNotifier::appList() {
  std::optional<std::string> apps = g_client->readApps();
  if (!apps) return std::nullopt;
  std::vector<std::string> rules;
  size_t start = 0;
  while (start < apps->size()) {
    size_t end = apps->find('\n', start);
    if (end == std::string::npos) end = apps->size();
    if (end > start) rules.push_back(apps->substr(start, end - start));
    start = end + 1;
  }
  return rules;
}

std::optional<kestrune_stats> KestruneNotifier::readStats(bool* no_filter) {
  // Logged by the kernel client when it fails.
  std::optional<kestrune_stats> stats = g_client->readKextStats();
  if (no_filter != nullptr) *no_filter = !stats && g_client->lastCallFoundNoFilter();
  return stats;
}

bool KestruneNotifier::setFilteringOn(bool on) { return g_client->cfgKextEnabled(on ? 1 : 0); }

bool KestruneNotifier::addApp(std::string_view rule) { return g_client->addApp(rule); }

bool KestruneNotifier::removeApp(std::string_view rule) { return g_client->removeApp(rule); }

bool KestruneNotifier::isCheckHash() { return g_client->readCheckHash() > 0; }

void KestruneNotifier::notifyAllowedConns(bool on) { g_allowed.store(on); }
void KestruneNotifier::notifyBlockedConns(bool on) { g_blocked.store(on); }
void KestruneNotifier::resolveHostname(bool on) { g_resolve.store(on); }
bool KestruneNotifier::notifyingAllowedConns() { return g_allowed.load(); }
bool KestruneNotifier::notifyingBlockedConns() { return g_blocked.load(); }
bool KestruneNotifier::resolvingHostnames() { return g_resolve.load(); }

}  // namespace kestrune
