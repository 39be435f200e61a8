// Packet-filter rules through iptables (nft flavour): the live filter's own
// chains, which send new connections to its netfilter queue. Commands are run
// as argument vectors through a ToolRunner, never through a shell, so no
// text can change what runs. Tests use FakeToolRunner (iptables_fake.h).
#ifndef KESTRUNE_PLATFORM_NETFILTER_IPTABLES_H_
#define KESTRUNE_PLATFORM_NETFILTER_IPTABLES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;

  // Runs argv[0] (a bare program name, looked up in the system folders
  // /usr/sbin, /usr/bin, /sbin and /bin only, never in PATH) with the
  // arguments argv[1..], a minimal environment (PATH of those folders,
  // LC_ALL=C), standard input from /dev/null, and waits for it. On success the
  // value is the exit status (the signal number plus 128 when it was killed)
  // and *output, when given, holds its standard output and error together.
  // Fails with ENOENT when the program is not found, ETIMEDOUT when it ran
  // longer than timeout_ms (it is then killed), or the errno of starting it.
  // Thread-safe.
  virtual SysResult Run(const std::vector<std::string>& argv, std::string* output,
                        int timeout_ms = 10000) = 0;
};

// The process's runner on posix_spawn. Lives for the life of the process.
ToolRunner* DefaultToolRunner();

// The chains are named with this prefix, so that those of an earlier run that
// did not end cleanly can be found and removed.
inline constexpr char kChainPrefix[] = "KESTRUNE_";
inline constexpr char kOutChain[] = "KESTRUNE_OUT";
inline constexpr char kInChain[] = "KESTRUNE_IN";
// In the security table, which packets reach after the filter table (also
// those the queue let pass without a verdict).
inline constexpr char kCheckOutChain[] = "KESTRUNE_CHECK_OUT";
inline constexpr char kCheckInChain[] = "KESTRUNE_CHECK_IN";

struct QueueRulesConfig {
  uint16_t queue_num = 0;
  // More than 1 spreads the flows over queues queue_num .. queue_num+count-1.
  uint16_t queue_count = 1;
  bool ipv4 = true;
  bool ipv6 = true;
  // Not 0: an outgoing TCP SYN that carries this mark bit is rejected with a
  // TCP reset before it reaches the queue (the verdict that sends a packet
  // back through the chain sets it), so a blocked connect fails at once.
  uint32_t reject_mark = 0;
  // Not 0 (with judged_mark): the security table's check chains send every
  // packet of the kinds queued that lacks judged_mark (it passed without a
  // verdict) to this packet-log group, drop any that still carries
  // reject_mark, and clear both bits.
  uint16_t log_group = 0;
  uint32_t judged_mark = 0;
};

// Installs and removes the live filter's rules in the calling thread's
// network namespace, for IPv4 (iptables-nft) and IPv6 (ip6tables-nft). In
// the filter table:
//   KESTRUNE_OUT: outgoing TCP SYN with the reject mark rejected (TCP reset),
//     then outgoing TCP SYN, new UDP flows and new ICMP echo requests to the
//     queue;
//   KESTRUNE_IN: incoming TCP SYN, new UDP flows (not replies of a flow the
//     queue let out) and echo replies without a request to the queue;
// jumped to from the first position of OUTPUT and INPUT. Every queue rule has
// --queue-bypass, so the packets pass while no program holds the queue. In
// the security table (when a log group is set), KESTRUNE_CHECK_OUT and
// KESTRUNE_CHECK_IN, jumped to from the first position of its OUTPUT and
// INPUT, count what passed the queue unjudged (see QueueRulesConfig). Not
// thread-safe; one instance per running filter.
class QueueRules {
 public:
  // `runner` is borrowed and must outlive this object.
  QueueRules(ToolRunner* runner, QueueRulesConfig config);

  // Removes every chain whose name starts with kChainPrefix, and every rule
  // that jumps to one, in both families: what a filter that was killed left.
  // Returns the number of jump rules and chains removed; logs one line when
  // that is not 0. A family whose tool is missing or fails to list is skipped
  // (with one log line).
  int RemoveLeftovers();

  // Adds the chains, their queue rules and the jumps. Returns true when every
  // rule of IPv4 went in and IPv6 either went in or is unavailable (then
  // logged and left out); on a failure, what was added is removed again and
  // false is returned with one log line naming the command and its output.
  // The check chains come first; when they cannot be added (no security
  // table, no packet log) a family goes on without them and without the
  // reject rule, with one log line, and check_installed() says so.
  bool Install();

  // Removes exactly what Install added: the jumps, then the chains.
  // Returns true when all of it is gone. Idempotent.
  bool Remove();

  // The queue rule's target arguments: "-j NFQUEUE --queue-num N
  // --queue-bypass" (or --queue-balance N:M).
  std::vector<std::string> QueueTarget() const;

  bool ipv4_installed() const { return installed_[0]; }
  bool ipv6_installed() const { return installed_[1]; }
  // Whether every installed family has its check chains (and so its reject
  // rule): only then are packets passed unjudged counted, and only then may
  // the verdicts ask for a reject.
  bool check_installed() const;

 private:
  // Runs `tool -w args...`; returns true on exit status 0. On failure the
  // output is kept in last_output_.
  bool Tool(const char* tool, const std::vector<std::string>& args);
  bool InstallFamily(const char* tool, bool with_reject);
  bool InstallChecks(const char* tool);
  bool RemoveFamily(const char* tool);
  bool RemoveChecks(const char* tool);
  int RemoveLeftoversFamily(const char* tool, const char* table);

  ToolRunner* runner_;
  QueueRulesConfig config_;
  bool installed_[2] = {false, false};
  bool checks_[2] = {false, false};
  std::string last_command_;
  std::string last_output_;
};

// The chain of Ask's held connections and flows, in the filter table.
inline constexpr char kHoldChain[] = "KESTRUNE_HOLD";

struct HoldRulesConfig {
  uint16_t queue_num = 0;
  // The mark bit of a held connection's packets (the BPF programs put it on
  // a held connect's socket, the queue engine on the packet it holds).
  uint32_t hold_mark = 0;
  // The bit a verdict adds to a held SYN that is refused (NF_REPEAT): the
  // chain's first rule answers it with a TCP reset.
  uint32_t reject_mark = 0;
  // The pinned BPF socket filter that matches the packets of a held flow by
  // their addresses and ports (the BPF engine's ks_held_match); empty: no
  // such rules.
  std::string match_path;
};

// The rules that hold Ask's connections and flows, in both families (IPv6
// left out when ip6tables-nft fails, with one log line):
//   KESTRUNE_HOLD: a TCP SYN with the reject mark rejected (TCP reset);
//     then to the queue, with --queue-bypass unless failing closed: a TCP
//     SYN with the hold mark, a UDP datagram with the hold mark, and, with
//     a match_path, a UDP datagram and a TCP SYN that the pinned program
//     matches (`-m bpf --object-pinned`);
// jumped to from the first position of OUTPUT and of INPUT. With nobody
// reading the queue (the filter killed), a held packet is dropped when
// failing closed (whitelist mode: the connection fails) and passes
// otherwise (list mode: the mode's verdict for no match). Not thread-safe;
// one per running filter.
class HoldRules {
 public:
  // `runner` is borrowed and must outlive this object.
  HoldRules(ToolRunner* runner, HoldRulesConfig config);

  // Puts the rules in place. A chain an earlier filter left (killed) is
  // reused: its rules are replaced one by one (one it lacked added, one
  // beyond deleted), and the jumps added only when missing, so that held
  // packets never pass by in between. False with one log line when IPv4's
  // rules could not be put in place (what was added is removed).
  bool Install(bool fail_closed);
  // Replaces the queue rules' bypass (see Install); false when a family's
  // replacement failed (logged).
  bool SetFailClosed(bool fail_closed);
  // Removes the jumps and the chain in both families. Idempotent.
  bool Remove();

  bool fail_closed() const { return fail_closed_; }
  // Whether IPv6's rules are in place too (Install left them out when
  // ip6tables-nft failed): only then may IPv6 connections be held.
  bool ipv6_installed() const { return installed_[1]; }

 private:
  bool Tool(const char* tool, const std::vector<std::string>& args);
  std::vector<std::string> RejectRule() const;
  // The chain's rules in order (the reject rule first).
  std::vector<std::vector<std::string>> Rules(bool fail_closed) const;
  bool InstallFamily(const char* tool, bool fail_closed);
  void RemoveFamily(const char* tool);

  ToolRunner* runner_;
  HoldRulesConfig config_;
  bool installed_[2] = {false, false};
  bool fail_closed_ = false;
  std::string last_command_;
  std::string last_output_;
};

// Splits one line of `iptables -S` into its arguments (separated by blanks;
// double quotes group a quoted argument, as iptables prints comments).
std::vector<std::string> SplitRuleLine(const std::string& line);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_NETFILTER_IPTABLES_H_
