#include "kext_client/kestrune_client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "kext_client/rule_text.h"
#include "kext_client/utf8.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

// The one descriptor slot of the process: the channel of the running
// operation, -1 between operations.
int g_slot = -1;

}  // namespace

int32_t KsValue::intValue() const {
  if (!is_number_) return ParseAtoi(text_);
  if (number_ > INT32_MAX) return INT32_MAX;
  if (number_ < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number_);
}

KestruneClient::KestruneClient(KernelControl* control) : control_(control) { g_slot = -1; }

KestruneClient::~KestruneClient() {
  keepSetChannel(false);
  disconnectKext();
}

int KestruneClient::slot_for_testing() { return g_slot; }

namespace {

// Opens a channel to the filter into *fd: 0, or the errno of the step that
// failed (logged unless `quiet`; *fd is then -1 and nothing stays open).
int OpenChannel(KernelControl* control, int* fd, bool quiet = false) {
  SysResult s = control->socket(kPF_SYSTEM, SOCK_STREAM, kSYSPROTO_CONTROL);
  if (!s.ok()) {
    *fd = -1;
    if (!quiet) NSLog("socket SYSPROTO_CONTROL: %s\n", strerror(s.error));
    return s.error;
  }
  *fd = static_cast<int>(s.value);
  ctl_info info;
  memset(&info, 0, sizeof(info));
  memcpy(info.ctl_name, kKextControlName, sizeof(kKextControlName));
  SysResult r = control->ioctl(*fd, &info);
  if (!r.ok()) {
    if (!quiet) NSLog("ioctl CTLIOCGINFO: %s\n", strerror(r.error));
    control->close(*fd).IgnoreError();
    *fd = -1;
    return r.error;
  }
  sockaddr_ctl addr;
  memset(&addr, 0, sizeof(addr));
  addr.sc_len = sizeof(addr);
  addr.sc_family = kAF_SYSTEM;
  addr.ss_sysaddr = kAF_SYS_CONTROL;
  addr.sc_id = info.ctl_id;
  addr.sc_unit = 0;
  SysResult c = control->connect(*fd, &addr, sizeof(addr));
  if (!c.ok() || c.value != 0) {
    if (!quiet) NSLog("connect: %s\n", strerror(c.error));
    control->close(*fd).IgnoreError();
    *fd = -1;
    return c.ok() ? EIO : c.error;
  }
  return 0;
}

// Errors of a call on an open channel that mean the filter has gone: the
// channel closed under the call.
bool MeansNoFilter(int err) { return err == ECONNRESET || err == EPIPE || err == ENOTCONN; }

// Errors of opening a channel that mean no filter is there: none
// registered, or nobody listening on its control.
bool MeansNoFilterAtOpen(int err) {
  return err == ENOENT || err == ECONNREFUSED || MeansNoFilter(err);
}

}  // namespace

bool KestruneClient::connectKext() {
  int err = OpenChannel(control_, &g_slot);
  no_filter_ = err != 0 && MeansNoFilterAtOpen(err);
  return err == 0;
}

KextWord KestruneClient::openMonitoringChannel(KernelControl* control) {
  int err = 0;
  bool no_filter = false;
  return openMonitoringChannel(control, &err, &no_filter);
}

KextWord KestruneClient::openMonitoringChannel(KernelControl* control, int* err, bool* no_filter) {
  int fd = -1;
  *err = OpenChannel(control, &fd, /*quiet=*/true);
  *no_filter = *err != 0 && MeansNoFilterAtOpen(*err);
  return *err == 0 ? fd : -1;
}

void KestruneClient::disconnectKext() {
  if (g_slot != -1) control_->close(g_slot).IgnoreError();
  g_slot = -1;
}

// Every option call logs "<call> <option's name>: <error>\n" when it fails,
// the name from the option's row.
static void LogOptionFailure(const char* call, const FilterOption& option, const char* suffix,
                             int err) {
  NSLog("%s %s%s: %s\n", call, option.name, suffix, strerror(err));
}

void KestruneClient::keepSetChannel(bool keep) {
  keep_set_channel_ = keep;
  if (!keep && kept_fd_ != -1) {
    control_->close(kept_fd_).IgnoreError();
    kept_fd_ = -1;
  }
}

// Opening and closing a channel costs the filter an accept, a peer look-up
// and two changes of its watch list, several times what the set itself
// costs: a caller sending thousands of sets keeps one open instead.
bool KestruneClient::SetOnKeptChannel(const FilterOption& option, const void* payload, size_t len) {
  if (kept_fd_ == -1) {
    int err = OpenChannel(control_, &kept_fd_);
    if (err != 0) {
      no_filter_ = MeansNoFilterAtOpen(err);
      set_error_ = ENOTCONN;
      return false;
    }
  }
  SysResult r = control_->setsockopt(kept_fd_, kSYSPROTO_CONTROL, option.number, payload, len);
  if (!r.ok()) LogOptionFailure("setsockopt", option, "", r.error);
  no_filter_ = !r.ok() && MeansNoFilter(r.error);
  set_error_ = r.ok() ? 0 : r.error;
  // A refusal and a broken channel (a reply that did not come in time may
  // still come, and would pass for the next set's) end in the same errno
  // field: after any failure the next set opens a new channel.
  if (!r.ok()) {
    control_->close(kept_fd_).IgnoreError();
    kept_fd_ = -1;
  }
  return r.ok();
}

bool KestruneClient::SetOption(const FilterOption& option, const void* payload, size_t len) {
  if (keep_set_channel_) return SetOnKeptChannel(option, payload, len);
  if (!connectKext()) {
    set_error_ = ENOTCONN;
    return false;
  }
  SysResult r = control_->setsockopt(g_slot, kSYSPROTO_CONTROL, option.number, payload, len);
  if (!r.ok()) LogOptionFailure("setsockopt", option, "", r.error);
  no_filter_ = !r.ok() && MeansNoFilter(r.error);
  set_error_ = r.ok() ? 0 : r.error;
  disconnectKext();
  return r.ok();
}

bool KestruneClient::SetSwitch(const FilterOption& sw, KextWord value) {
  return SetOption(sw, &value, sizeof(value));
}

std::optional<kestrune_stats> KestruneClient::readKextStats() {
  if (!connectKext()) return std::nullopt;
  kestrune_stats stats;
  memset(&stats, 0, sizeof(stats));
  size_t len = sizeof(stats);
  const FilterOption& option = FilterOptionOf(KESTRUNER_STATS);
  SysResult r = control_->getsockopt(g_slot, kSYSPROTO_CONTROL, option.number, &stats, &len);
  no_filter_ = !r.ok() && MeansNoFilter(r.error);
  std::optional<kestrune_stats> result;
  if (!r.ok()) {
    LogOptionFailure("getsockopt", option, "", r.error);
  } else {
    result = stats;
  }
  disconnectKext();
  return result;
}

KextWord KestruneClient::ReadSwitch(const FilterOption& sw) {
  std::optional<kestrune_stats> stats = readKextStats();
  if (!stats) return -1;
  return static_cast<KextWord>((*stats).*(sw.field));
}

bool KestruneClient::cfgKextEnabled(KextWord v) {
  return SetSwitch(FilterOptionOf(KESTRUNER_ENABLED), v);
}
KextWord KestruneClient::readKextEnabled() { return ReadSwitch(FilterOptionOf(KESTRUNER_ENABLED)); }
bool KestruneClient::cfgBlockAllOut(KextWord v) {
  return SetSwitch(FilterOptionOf(KESTRUNER_BLOCKALLOUT), v);
}
KextWord KestruneClient::readBlockAllOut() {
  return ReadSwitch(FilterOptionOf(KESTRUNER_BLOCKALLOUT));
}
bool KestruneClient::cfgWhiteList(KextWord v) {
  return SetSwitch(FilterOptionOf(KESTRUNER_WHITELIST), v);
}
KextWord KestruneClient::readWhiteList() { return ReadSwitch(FilterOptionOf(KESTRUNER_WHITELIST)); }
bool KestruneClient::cfgKextLog(KextWord v) { return SetSwitch(FilterOptionOf(KESTRUNER_LOG), v); }
KextWord KestruneClient::readLogLevel() { return ReadSwitch(FilterOptionOf(KESTRUNER_LOG)); }
KextWord KestruneClient::readAppsCount() {
  std::optional<kestrune_stats> stats = readKextStats();
  return stats ? static_cast<KextWord>(stats->appsCount) : -1;
}
bool KestruneClient::cfgBlockIncon(KextWord v) {
  return SetSwitch(FilterOptionOf(KESTRUNER_BLOCKINCON), v);
}
KextWord KestruneClient::readBlockIncon() {
  return ReadSwitch(FilterOptionOf(KESTRUNER_BLOCKINCON));
}
bool KestruneClient::cfgCheckHash(KextWord v) {
  return SetSwitch(FilterOptionOf(KESTRUNER_CHECKHASH), v);
}
KextWord KestruneClient::readCheckHash() { return ReadSwitch(FilterOptionOf(KESTRUNER_CHECKHASH)); }

bool KestruneClient::SendApp(std::string_view rule, bool adding) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  FillAppRecord(rule, adding, &app);
  return SetOption(FilterOptionOf(adding ? KESTRUNER_ADDAPP : KESTRUNER_DELAPP), &app, sizeof(app));
}

bool KestruneClient::addApp(std::string_view rule) { return SendApp(rule, true); }

// A set costs a round trip to the filter, several times what the filter
// spends on one rule: thousands of rules go in sets of many.
void KestruneClient::addApps(const std::vector<std::string_view>& rules, std::vector<bool>* taken) {
  taken->assign(rules.size(), false);
  const FilterOption& batch = FilterOptionOf(KESTRUNER_ADDAPPS);
  std::vector<kestrune_app> records;
  for (size_t start = 0; start < rules.size();) {
    size_t n = std::min(rules.size() - start, batch.max_set_records);
    if (no_batched_add_ || n == 1) {
      (*taken)[start] = addApp(rules[start]);
      ++start;
      continue;
    }
    records.assign(n, kestrune_app{});
    for (size_t i = 0; i < n; ++i) FillAppRecord(rules[start + i], true, &records[i]);
    bool ok = SetOption(batch, records.data(), n * sizeof(kestrune_app));
    if (ok) {
      std::fill(taken->begin() + static_cast<long>(start),
                taken->begin() + static_cast<long>(start + n), true);
    } else if (set_error_ == ENOPROTOOPT) {
      no_batched_add_ = true;
      continue;  // the same rules again, one a set
    } else if (set_error_ != EPERM && !no_filter_) {
      for (size_t i = 0; i < n; ++i) (*taken)[start + i] = addApp(rules[start + i]);
    }
    start += n;
  }
}
bool KestruneClient::removeApp(std::string_view rule) { return SendApp(rule, false); }

// The two-step get: the size, then the list into a buffer of that size. The
// list may grow between the two (a process starts, a rule is added), and a
// reply cut at the buffer's end would pass for the whole list: the buffer is
// a little larger than the size, and a reply that fills it is asked for
// again, with the size it has then.
std::optional<std::string> KestruneClient::ReadList(const FilterOption& option) {
  constexpr int kAttempts = 4;
  if (!connectKext()) return std::nullopt;
  std::optional<std::string> result;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    size_t len = 0;
    SysResult r = control_->getsockopt(g_slot, kSYSPROTO_CONTROL, option.number, nullptr, &len);
    no_filter_ = !r.ok() && MeansNoFilter(r.error);
    if (!r.ok()) {
      LogOptionFailure("getsockopt", option, " get len", r.error);
      break;
    }
    if (len == 0) {
      result = std::string();
      break;
    }
    size_t capacity = len + len / 8 + 256;
    std::vector<char> buf(capacity);
    size_t got = capacity;
    r = control_->getsockopt(g_slot, kSYSPROTO_CONTROL, option.number, buf.data(), &got);
    no_filter_ = !r.ok() && MeansNoFilter(r.error);
    if (!r.ok()) {
      LogOptionFailure("getsockopt", option, "", r.error);
      break;
    }
    if (got >= capacity) {
      // It grew by more than the margin since the size query: perhaps cut.
      if (attempt == kAttempts) LogOptionFailure("getsockopt", option, "", EAGAIN);
      continue;
    }
    std::string_view text = FieldText(buf.data(), got);
    if (IsValidUtf8(text)) result = std::string(text);
    break;
  }
  disconnectKext();
  return result;
}

std::optional<std::string> KestruneClient::readApps() {
  return ReadList(FilterOptionOf(KESTRUNER_GETAPP));
}

std::optional<std::string> KestruneClient::readAppsWithRange() {
  return ReadList(FilterOptionOf(KESTRUNER_GETAPP_RANGE));
}

std::optional<std::string> KestruneClient::readRuleHits() {
  return ReadList(FilterOptionOf(KESTRUNER_GETRULEHITS));
}

bool KestruneClient::removeAllProc() {
  return SetOption(FilterOptionOf(KESTRUNER_DELALLPROC), nullptr, 0);
}

bool KestruneClient::removeProc(KextWord pid) {
  return SetOption(FilterOptionOf(KESTRUNER_DELPROC), &pid, sizeof(pid));
}

bool KestruneClient::addProc(const kestrune_proc* proc) {
  return SetOption(FilterOptionOf(KESTRUNER_ADDPROC), proc, sizeof(*proc));
}

std::optional<std::string> KestruneClient::readProcs() {
  return ReadList(FilterOptionOf(KESTRUNER_GETPROCLIST));
}

std::optional<std::string> KestruneClient::readQuestions() {
  return ReadList(FilterOptionOf(KESTRUNER_GETQUESTIONS));
}

int KestruneClient::answerQuestion(uint32_t question, AnswerVerdict verdict,
                                   AnswerDuration duration) {
  kestrune_answer a{};
  a.question = question;
  a.verdict = static_cast<uint32_t>(verdict);
  a.duration = static_cast<uint32_t>(duration);
  return SetOptionError(FilterOptionOf(KESTRUNER_ANSWER), &a, sizeof a);
}

int KestruneClient::SetOptionError(const FilterOption& option, const void* payload, size_t len) {
  if (!connectKext()) return no_filter_ ? ECONNREFUSED : EIO;
  SysResult r = control_->setsockopt(g_slot, kSYSPROTO_CONTROL, option.number, payload, len);
  if (!r.ok()) LogOptionFailure("setsockopt", option, "", r.error);
  no_filter_ = !r.ok() && MeansNoFilter(r.error);
  disconnectKext();
  return r.ok() ? 0 : r.error;
}

std::optional<std::string> KestruneClient::readAnswers() {
  return ReadList(FilterOptionOf(KESTRUNER_GETANSWERS));
}

int KestruneClient::forgetAnswer(std::string_view name) {
  kestrune_answer_name rec{};
  if (name.empty() || name.size() >= sizeof rec.name) return EINVAL;
  memcpy(rec.name, name.data(), name.size());
  return SetOptionError(FilterOptionOf(KESTRUNER_DELANSWER), &rec, sizeof rec);
}

KextWord KestruneClient::startKextMonitoring() {
  if (!connectKext()) return -1;
  int fd = g_slot;
  g_slot = -1;
  return fd;
}

bool KestruneClient::isKextReachable() {
  if (!connectKext()) return false;
  disconnectKext();
  return true;
}

void KestruneClient::ksEnabled(const KsValue& v) { cfgKextEnabled(v.intValue()); }
void KestruneClient::ksBlockAllOut(const KsValue& v) { cfgBlockAllOut(v.intValue()); }
void KestruneClient::ksWhiteList(const KsValue& v) { cfgWhiteList(v.intValue()); }
void KestruneClient::ksLogLevel(const KsValue& v) { cfgKextLog(v.intValue()); }
void KestruneClient::ksAddApp(std::string_view rule) { addApp(rule); }
void KestruneClient::ksBlockIncon(const KsValue& v) { cfgBlockIncon(v.intValue()); }
void KestruneClient::ksCheckHash(const KsValue& v) { cfgCheckHash(v.intValue()); }

void KestruneClient::parseAddrRange(std::string_view addr, kestrune_app* app) {
  ParseAddrRange(addr, app);
}

void KestruneClient::parsePortRange(std::string_view port, kestrune_app* app) {
  ParsePortRange(port, app);
}

}  // namespace kestrune
