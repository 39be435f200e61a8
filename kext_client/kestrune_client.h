// KestruneClient: the one way to the kernel filter. Every operation opens its
// own channel, makes one option call (two for a list read), closes it and
// returns; startKextMonitoring hands its channel to the caller instead.
//
// Failures are reported by the result (false, -1 or nothing) and one NSLog
// line naming the call, e.g. "setsockopt KESTRUNER_ADDAPP: <strerror>\n".
//
// Threading: all instances share one process-wide descriptor slot, so calls
// of any instances must not overlap in time; each program uses the client
// from one thread only. No lock is taken.
#ifndef KESTRUNE_KEXT_CLIENT_KESTRUNE_CLIENT_H_
#define KESTRUNE_KEXT_CLIENT_KESTRUNE_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "kext_client/filter_options.h"
#include "kext_client/records.h"
#include "platform/kernctl/kernctl.h"

namespace kestrune {

// A switch value as a configuration-file line gives it: text or a number.
// intValue() converts it as the platform's intValue does for text.
class KsValue {
 public:
  KsValue(std::string_view text) : text_(text), is_number_(false) {}  // NOLINT
  KsValue(const char* text) : text_(text), is_number_(false) {}       // NOLINT
  KsValue(long long number) : number_(number), is_number_(true) {}    // NOLINT
  KsValue(int number) : number_(number), is_number_(true) {}          // NOLINT
  KsValue(long number) : number_(number), is_number_(true) {}         // NOLINT
  // Leading white space skipped, optional sign, digits; 0 without digits;
  // clamped to the signed 32-bit range.
  int32_t intValue() const;

 private:
  std::string text_;
  long long number_ = 0;
  bool is_number_;
};

class KestruneClient {
 public:
  // init: sets the process-wide slot to -1 (without closing anything). The
  // control service is borrowed and must outlive the instance.
  explicit KestruneClient(KernelControl* control = DefaultKernelControl());
  // dealloc: runs disconnectKext.
  ~KestruneClient();
  KestruneClient(const KestruneClient&) = delete;
  KestruneClient& operator=(const KestruneClient&) = delete;

  // The 60-byte status record, or nothing (logged).
  std::optional<kestrune_stats> readKextStats();

  // Switch setters: true when the option was set. Readers: the field of the
  // status record widened to a word, or -1 when it could not be read.
  bool cfgKextEnabled(KextWord value);
  KextWord readKextEnabled();
  bool cfgBlockAllOut(KextWord value);
  KextWord readBlockAllOut();
  bool cfgWhiteList(KextWord value);
  KextWord readWhiteList();
  bool cfgKextLog(KextWord value);
  KextWord readLogLevel();
  KextWord readAppsCount();
  bool cfgBlockIncon(KextWord value);
  KextWord readBlockIncon();
  bool cfgCheckHash(KextWord value);
  KextWord readCheckHash();

  // The same for the switch of row `sw` (of kind kSwitch): the setter sends
  // `value` as its one word, the reader gives its status-record field.
  bool SetSwitch(const FilterOption& sw, KextWord value);
  KextWord ReadSwitch(const FilterOption& sw);

  // Sends the rule text as a kestrune_app record: with its address and port
  // ranges for adding, with the text fields only for removing. True when the
  // filter accepted it.
  bool addApp(std::string_view rule);
  bool removeApp(std::string_view rule);
  // Adds `rules` in their order; (*taken)[i] tells whether the filter took
  // rules[i]. A filter that offers the batched add (option 36) gets sets of
  // up to kMaxRulesPerSet rules, each set taken whole or refused whole; the
  // rules of a refused set are then sent one a set, so that each gets its
  // own answer (log line and lastSetError) as with addApp, except after a
  // refusal for want of the right (EPERM), which would refuse each of them
  // too. A filter without the option (ENOPROTOOPT) gets one rule a set, and
  // this instance does not offer it a batch again.
  void addApps(const std::vector<std::string_view>& rules, std::vector<bool>* taken);

  // The filter's lists as UTF-8 text, or nothing (logged; also for a reply
  // that is not valid UTF-8, and for a list that kept growing faster than
  // it could be read). A list that changes while it is read is read again,
  // never returned cut.
  std::optional<std::string> readApps();
  std::optional<std::string> readAppsWithRange();
  // How often each rule decided (option 30): a line per rule, in the
  // list's order, "rule text<TAB>connections<TAB>last", last the Unix time
  // in milliseconds of the latest (0: never). Nothing from a filter that
  // lacks the option.
  std::optional<std::string> readRuleHits();

  bool removeAllProc();
  bool removeProc(KextWord pid);
  // Sends the caller's record unchanged. `proc` is borrowed for the call.
  bool addProc(const kestrune_proc* proc);
  std::optional<std::string> readProcs();

  // Opens a channel and hands its descriptor to the caller, who receives
  // events on it and closes it; -1 on failure. No later operation closes it.
  // Ask: the questions waiting for an answer (the text of option 32, see
  // QuestionBook::Listing), or nothing when the filter cannot be read.
  std::optional<std::string> readQuestions();
  // Answers question `question`. Returns 0, or the errno the filter refused
  // it with (ENOENT: no such question waits; EPERM: this caller may not give
  // that answer), or of a channel that failed.
  int answerQuestion(uint32_t question, AnswerVerdict verdict, AnswerDuration duration);

  // The answers kept by name (the text of option 34), and the removal of
  // the one for `name` (option 35): 0 or the filter's errno (ENOENT: none
  // is kept for it; EPERM: no right).
  std::optional<std::string> readAnswers();
  int forgetAnswer(std::string_view name);

  KextWord startKextMonitoring();

  // Like startKextMonitoring on `control`, but without the process-wide
  // slot and without a log line when it fails: other threads may use
  // clients meanwhile, as long as the control service is thread-safe. For
  // the notifier's worker, which keeps trying to open a new monitoring
  // channel while the filter is away.
  static KextWord openMonitoringChannel(KernelControl* control);
  // The same, with the errno of the step that failed in *err (0 on
  // success) and, in *no_filter, whether it means that no filter is there.
  static KextWord openMonitoringChannel(KernelControl* control, int* err, bool* no_filter);

  // Whether the last operation failed because no filter was there: none
  // registered, nobody listening on its control, or the channel closed
  // under the call. False after a success and after other failures (a
  // refused request, for instance). Set by the option calls and
  // isKextReachable.
  bool lastCallFoundNoFilter() const { return no_filter_; }
  // The errno with which the last set (a switch, a rule's addition or
  // removal) failed, or 0 after a set that worked: for callers that say in
  // their own words why the filter refused.
  int lastSetError() const { return set_error_; }

  // True when a channel could be opened; nothing is sent on it.
  bool isKextReachable();

  // With `keep` true, the sets that follow (switches, rules added and
  // removed) go over one channel of this instance's own, opened by the
  // first of them and kept open between them, instead of a channel opened
  // and closed for each: for a caller that sends many sets in a row
  // (`kestrune -c`). The filter still judges each set on its own, from the
  // kernel-verified peer of that channel (this process). A channel the
  // filter closed is opened again by the next set; gets and the slot are
  // not affected. With `keep` false (the default) the kept channel, if any,
  // is closed and every set opens its own again. Not thread-safe.
  void keepSetChannel(bool keep);

  // Apply a configuration-file value; the result of the operation is dropped.
  void ksEnabled(const KsValue& value);
  void ksBlockAllOut(const KsValue& value);
  void ksWhiteList(const KsValue& value);
  void ksLogLevel(const KsValue& value);
  void ksAddApp(std::string_view rule);
  void ksBlockIncon(const KsValue& value);
  void ksCheckHash(const KsValue& value);

  static void parseAddrRange(std::string_view addr, kestrune_app* app);
  static void parsePortRange(std::string_view port, kestrune_app* app);

  // Opens a channel into the process-wide slot; true on success. On failure
  // the slot is -1 and one line is logged.
  bool connectKext();
  // Closes the slot's channel, if any; the slot becomes -1.
  void disconnectKext();

  // The process-wide slot, for tests.
  static int slot_for_testing();

 private:
  bool SetOption(const FilterOption& option, const void* payload, size_t len);
  // SetOption that gives the errno: 0, the set's errno, ECONNREFUSED when
  // no filter runs, EIO when the channel could not be opened otherwise.
  int SetOptionError(const FilterOption& option, const void* payload, size_t len);
  std::optional<std::string> ReadList(const FilterOption& option);
  bool SendApp(std::string_view rule, bool adding);
  // The set on the kept channel (keepSetChannel): as SetOption.
  bool SetOnKeptChannel(const FilterOption& option, const void* payload, size_t len);

  KernelControl* control_;
  bool no_filter_ = false;
  int set_error_ = 0;
  bool keep_set_channel_ = false;
  bool no_batched_add_ = false;  // the filter refused option 36 as unknown
  int kept_fd_ = -1;             // the kept set channel, or -1
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_KESTRUNE_CLIENT_H_
