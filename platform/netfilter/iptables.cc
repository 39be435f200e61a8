#include "platform/netfilter/iptables.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/log.h"
#include "platform/process/child_process.h"

namespace kestrune {
namespace {

// The runner looks programs up here only: the filter runs as root, and a PATH
// from its environment must not choose which binary that is.
constexpr const char* kSystemDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::string FindProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  for (const char* dir : kSystemDirs) {
    std::string path = std::string(dir) + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::string();
}

class SpawnToolRunner : public ToolRunner {
 public:
  SysResult Run(const std::vector<std::string>& argv, std::string* output,
                int timeout_ms) override {
    if (argv.empty()) return SysResult::Fail(EINVAL);
    std::string path = FindProgram(argv[0]);
    if (path.empty()) return SysResult::Fail(ENOENT);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) return SysResult::Fail(errno);
    ChildSpec launch;
    launch.path = path;
    launch.argv = argv;
    launch.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    launch.stdin_fd = kChildDevNull;
    launch.stdout_fd = pipefd[1];
    launch.stderr_fd = pipefd[1];
    // The child starts with default signal handling and an empty mask, so a
    // caller that blocks SIGTERM for a signal thread does not pass that on.
    SysResult started = DefaultChildProcesses()->Spawn(launch);
    close(pipefd[1]);
    if (!started.ok()) {
      close(pipefd[0]);
      return started;
    }
    pid_t pid = static_cast<pid_t>(started.value);

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      struct pollfd pfd = {pipefd[0], POLLIN, 0};
      int prc = poll(&pfd, 1, static_cast<int>(left));
      if (prc < 0 && errno == EINTR) continue;
      if (prc == 0) {
        timed_out = true;
        break;
      }
      if (prc < 0) break;
      ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A listing is small; cap what we keep so that a runaway program cannot
      // grow our memory.
      if (text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    SysResult waited = DefaultChildProcesses()->Wait(pid, &status);
    if (!waited.ok()) return waited;
    if (output != nullptr) *output = std::move(text);
    if (timed_out) return SysResult::Fail(ETIMEDOUT);
    return SysResult::Ok(ExitStatusOf(status));
  }
};

constexpr const char* kTools[2] = {"iptables-nft", "ip6tables-nft"};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

std::string Joined(const char* tool, const std::vector<std::string>& args) {
  std::string s = tool;
  for (const auto& a : args) s += " " + a;
  return s;
}

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// "--mark" operand matching packets that carry every bit of `bits`.
std::string MarkBits(uint32_t bits) { return Hex(bits) + "/" + Hex(bits); }

// The packets the queue judges: each is queued from its chain in the filter
// table and, when it passes without a verdict, counted from the check chain
// of the same direction in the security table. An incoming datagram that is
// a reply to a flow the queue let out is ESTABLISHED and not queued; one
// answering a send it refused (dropped before conntrack kept it) is NEW. An
// echo reply with no request conntrack knows of is INVALID.
struct QueuedKind {
  bool outgoing;
  std::vector<std::string> match;
};

std::vector<QueuedKind> QueuedKinds(bool ipv6) {
  const std::string icmp = ipv6 ? "ipv6-icmp" : "icmp";
  const std::string type = ipv6 ? "--icmpv6-type" : "--icmp-type";
  return {
      {true, {"-p", "tcp", "--syn"}},
      {true, {"-p", "udp", "-m", "conntrack", "--ctstate", "NEW"}},
      {true, {"-p", icmp, type, "echo-request", "-m", "conntrack", "--ctstate", "NEW"}},
      {false, {"-p", "tcp", "--syn"}},
      {false, {"-p", "udp", "-m", "conntrack", "--ctstate", "NEW"}},
      {false, {"-p", icmp, type, "echo-reply", "-m", "conntrack", "--ctstate", "INVALID"}},
  };
}

bool IsIpv6Tool(const char* tool) { return strcmp(tool, "ip6tables-nft") == 0; }

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? std::string("no output") : line;
}

}  // namespace

ToolRunner* DefaultToolRunner() {
  static SpawnToolRunner runner;
  return &runner;
}

std::vector<std::string> SplitRuleLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        cur += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

QueueRules::QueueRules(ToolRunner* runner, QueueRulesConfig config)
    : runner_(runner), config_(config) {}

std::vector<std::string> QueueRules::QueueTarget() const {
  std::vector<std::string> t = {"-j", "NFQUEUE"};
  if (config_.queue_count > 1) {
    t.push_back("--queue-balance");
    t.push_back(std::to_string(config_.queue_num) + ":" +
                std::to_string(config_.queue_num + config_.queue_count - 1));
  } else {
    t.push_back("--queue-num");
    t.push_back(std::to_string(config_.queue_num));
  }
  t.push_back("--queue-bypass");
  return t;
}

// Runs `tool -w args...`: true on exit status 0; otherwise the command and
// the first line of its output (or why it could not run) go to *command and
// *output.
bool RunTool(ToolRunner* runner, const char* tool, const std::vector<std::string>& args,
             std::string* command, std::string* output) {
  std::vector<std::string> argv = {tool, "-w"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  SysResult r = runner->Run(argv, &out);
  if (r.ok() && r.value == 0) return true;
  *command = Joined(tool, args);
  *output = r.ok() ? FirstLine(out) : std::string(strerror(r.error));
  return false;
}

bool QueueRules::Tool(const char* tool, const std::vector<std::string>& args) {
  return RunTool(runner_, tool, args, &last_command_, &last_output_);
}

bool QueueRules::InstallFamily(const char* tool, bool with_reject) {
  std::vector<std::string> target = QueueTarget();
  auto with_target = [&](std::vector<std::string> args) {
    args.insert(args.end(), target.begin(), target.end());
    return args;
  };
  std::vector<std::vector<std::string>> steps = {
      {"-N", kOutChain},
      {"-N", kInChain},
  };
  if (with_reject) {
    // A blocked connect comes back here with the reject mark and gets a
    // reset, so it fails at once instead of retrying its SYN for minutes.
    steps.push_back({"-A", kOutChain, "-p", "tcp", "--syn", "-m", "mark", "--mark",
                     MarkBits(config_.reject_mark), "-j", "REJECT", "--reject-with", "tcp-reset"});
  }
  for (const QueuedKind& k : QueuedKinds(IsIpv6Tool(tool))) {
    std::vector<std::string> rule = {"-A", k.outgoing ? kOutChain : kInChain};
    rule.insert(rule.end(), k.match.begin(), k.match.end());
    steps.push_back(with_target(rule));
  }
  // The jumps go in last, and first in their chains: only then does any
  // packet reach the queue, and no earlier rule can pass it by.
  steps.push_back({"-I", "OUTPUT", "1", "-j", kOutChain});
  steps.push_back({"-I", "INPUT", "1", "-j", kInChain});
  for (const auto& step : steps) {
    if (!Tool(tool, step)) {
      std::string command = last_command_, output = last_output_;
      RemoveFamily(tool);
      last_command_ = command;
      last_output_ = output;
      return false;
    }
  }
  return true;
}

bool QueueRules::InstallChecks(const char* tool) {
  const std::string judged = MarkBits(config_.judged_mark);
  const std::string group = std::to_string(config_.log_group);
  const uint32_t ours = config_.judged_mark | config_.reject_mark;
  auto in_security = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-t", "security"});
    return args;
  };
  auto unjudged = [&](std::vector<std::string> match) {
    match.insert(match.end(), {"-m", "mark", "!", "--mark", judged, "-j", "NFLOG",
                               "--nflog-group", group});
    return in_security(match);
  };
  std::vector<std::vector<std::string>> steps = {
      in_security({"-N", kCheckOutChain}),
      in_security({"-N", kCheckInChain}),
  };
  if (config_.reject_mark != 0) {
    // A packet on its way to the reject rule that some rule before it let
    // through after all: it was judged blocked.
    steps.push_back(in_security({"-A", kCheckOutChain, "-m", "mark", "--mark",
                                 MarkBits(config_.reject_mark), "-j", "DROP"}));
  }
  for (bool outgoing : {true, false}) {
    const char* chain = outgoing ? kCheckOutChain : kCheckInChain;
    for (const QueuedKind& k : QueuedKinds(IsIpv6Tool(tool))) {
      if (k.outgoing != outgoing) continue;
      std::vector<std::string> rule = {"-A", chain};
      rule.insert(rule.end(), k.match.begin(), k.match.end());
      steps.push_back(unjudged(rule));
    }
    // Our bits end here: a loopback packet reaches INPUT with the mark its
    // outgoing verdict gave it, and must be judged there on its own.
    steps.push_back(in_security({"-A", chain, "-m", "mark", "!", "--mark", "0x0/" + Hex(ours),
                                 "-j", "MARK", "--and-mark", Hex(~ours)}));
  }
  steps.push_back(in_security({"-I", "OUTPUT", "1", "-j", kCheckOutChain}));
  steps.push_back(in_security({"-I", "INPUT", "1", "-j", kCheckInChain}));
  for (const auto& step : steps) {
    if (!Tool(tool, step)) {
      std::string command = last_command_, output = last_output_;
      RemoveChecks(tool);
      last_command_ = command;
      last_output_ = output;
      return false;
    }
  }
  return true;
}

bool QueueRules::RemoveChecks(const char* tool) {
  bool ok = true;
  if (!Tool(tool, {"-t", "security", "-D", "OUTPUT", "-j", kCheckOutChain})) ok = false;
  if (!Tool(tool, {"-t", "security", "-D", "INPUT", "-j", kCheckInChain})) ok = false;
  for (const char* chain : {kCheckOutChain, kCheckInChain}) {
    if (!Tool(tool, {"-t", "security", "-F", chain})) ok = false;
    if (!Tool(tool, {"-t", "security", "-X", chain})) ok = false;
  }
  return ok;
}

bool QueueRules::check_installed() const {
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    if (!installed_[i]) continue;
    if (!checks_[i]) return false;
    any = true;
  }
  return any;
}

bool QueueRules::RemoveFamily(const char* tool) {
  bool ok = true;
  // Each jump was inserted once; delete it by its exact rule text, which
  // matches no rule of anyone else.
  if (!Tool(tool, {"-D", "OUTPUT", "-j", kOutChain})) ok = false;
  if (!Tool(tool, {"-D", "INPUT", "-j", kInChain})) ok = false;
  for (const char* chain : {kOutChain, kInChain}) {
    if (!Tool(tool, {"-F", chain})) ok = false;
    if (!Tool(tool, {"-X", chain})) ok = false;
  }
  return ok;
}

bool QueueRules::Install() {
  const bool checks = config_.log_group != 0 && config_.judged_mark != 0;
  for (int i = 0; i < 2; ++i) {
    if (!(i == 0 ? config_.ipv4 : config_.ipv6)) continue;
    // The checks go in first, so that from the first queued packet on,
    // whatever passes the queue without a verdict is counted.
    if (checks) {
      checks_[i] = InstallChecks(kTools[i]);
      if (!checks_[i]) {
        NSLog("kestrunenke: %s connections that pass the queue without a verdict are not counted: "
              "%s: %s\n",
              i == 0 ? "IPv4" : "IPv6", last_command_.c_str(), last_output_.c_str());
      }
    }
    if (!InstallFamily(kTools[i], config_.reject_mark != 0)) {
      NSLog(i == 0 ? "kestrunenke: cannot add the IPv4 queue rules: %s: %s\n"
                   : "kestrunenke: IPv6 connections are not intercepted: %s: %s\n",
            last_command_.c_str(), last_output_.c_str());
      if (checks_[i]) RemoveChecks(kTools[i]);
      checks_[i] = false;
      if (i == 0) return false;
      continue;
    }
    installed_[i] = true;
  }
  return true;
}

bool QueueRules::Remove() {
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    if (installed_[i]) {
      if (RemoveFamily(kTools[i])) {
        installed_[i] = false;
      } else {
        NSLog("kestrunenke: cannot remove the queue rules: %s: %s\n", last_command_.c_str(),
              last_output_.c_str());
        ok = false;
      }
    }
    // After the queue rules: the checks count what the queue lets pass until
    // the very end.
    if (checks_[i]) {
      if (RemoveChecks(kTools[i])) {
        checks_[i] = false;
      } else {
        NSLog("kestrunenke: cannot remove the check rules: %s: %s\n", last_command_.c_str(),
              last_output_.c_str());
        ok = false;
      }
    }
  }
  return ok;
}

int QueueRules::RemoveLeftoversFamily(const char* tool, const char* table) {
  std::string listing;
  SysResult r = runner_->Run({tool, "-w", "-t", table, "-S"}, &listing);
  if (!r.ok() || r.value != 0) {
    // A kernel without a security table has no leftovers there.
    if (strcmp(table, "filter") == 0) {
      NSLog("kestrunenke: cannot list the rules with %s: %s\n", tool,
            r.ok() ? FirstLine(listing).c_str() : strerror(r.error));
    }
    return 0;
  }
  std::vector<std::string> chains;
  std::vector<std::vector<std::string>> jumps;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::vector<std::string> args = SplitRuleLine(listing.substr(start, end - start));
    start = end + 1;
    if (args.size() == 2 && args[0] == "-N" && StartsWith(args[1], kChainPrefix)) {
      chains.push_back(args[1]);
      continue;
    }
    // A rule of someone else's chain that jumps into one of ours. Rules inside
    // our chains go with the chain.
    if (args.size() >= 4 && args[0] == "-A" && !StartsWith(args[1], kChainPrefix)) {
      for (size_t i = 2; i + 1 < args.size(); ++i) {
        if ((args[i] == "-j" || args[i] == "-g") && StartsWith(args[i + 1], kChainPrefix)) {
          args[0] = "-D";
          jumps.push_back(args);
          break;
        }
      }
    }
  }
  int removed = 0;
  auto in_table = [table](std::vector<std::string> args) {
    args.insert(args.begin(), {"-t", table});
    return args;
  };
  for (const auto& jump : jumps) {
    if (Tool(tool, in_table(jump))) ++removed;
  }
  for (const auto& chain : chains) Tool(tool, in_table({"-F", chain}));
  for (const auto& chain : chains) {
    if (Tool(tool, in_table({"-X", chain}))) ++removed;
  }
  return removed;
}

int QueueRules::RemoveLeftovers() {
  int removed = 0;
  for (const char* table : {"filter", "security"}) {
    if (config_.ipv4) removed += RemoveLeftoversFamily(kTools[0], table);
    if (config_.ipv6) removed += RemoveLeftoversFamily(kTools[1], table);
  }
  if (removed > 0) {
    NSLog("kestrunenke: removed %d rules and chains left by an earlier run\n", removed);
  }
  return removed;
}

HoldRules::HoldRules(ToolRunner* runner, HoldRulesConfig config)
    : runner_(runner), config_(config) {}

bool HoldRules::Tool(const char* tool, const std::vector<std::string>& args) {
  return RunTool(runner_, tool, args, &last_command_, &last_output_);
}

std::vector<std::string> HoldRules::RejectRule() const {
  return {"-p", "tcp", "--syn", "-m", "mark", "--mark", MarkBits(config_.reject_mark),
          "-j", "REJECT", "--reject-with", "tcp-reset"};
}

std::vector<std::vector<std::string>> HoldRules::Rules(bool fail_closed) const {
  std::vector<std::string> queue = {"-j", "NFQUEUE", "--queue-num",
                                    std::to_string(config_.queue_num)};
  if (!fail_closed) queue.push_back("--queue-bypass");
  auto to_queue = [&queue](std::vector<std::string> match) {
    match.insert(match.end(), queue.begin(), queue.end());
    return match;
  };
  const std::string hold = MarkBits(config_.hold_mark);
  std::vector<std::vector<std::string>> rules = {
      RejectRule(),
      to_queue({"-p", "tcp", "--syn", "-m", "mark", "--mark", hold}),
      to_queue({"-p", "udp", "-m", "mark", "--mark", hold}),
  };
  if (!config_.match_path.empty()) {
    rules.push_back(to_queue({"-p", "udp", "-m", "bpf", "--object-pinned", config_.match_path}));
    rules.push_back(
        to_queue({"-p", "tcp", "--syn", "-m", "bpf", "--object-pinned", config_.match_path}));
  }
  return rules;
}

bool HoldRules::InstallFamily(const char* tool, bool fail_closed) {
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& rule) {
    head.insert(head.end(), rule.begin(), rule.end());
    return head;
  };
  const std::vector<std::vector<std::string>> rules = Rules(fail_closed);
  bool ok = true;
  if (Tool(tool, {"-N", kHoldChain})) {
    for (const auto& rule : rules) ok = ok && Tool(tool, with({"-A", kHoldChain}, rule));
  } else {
    // Left by a filter that was killed: replaced in place, rule by rule, so
    // that its held packets are never let by; a rule it did not have is
    // added, one it had beyond these goes.
    for (size_t i = 0; ok && i < rules.size(); ++i) {
      ok = Tool(tool, with({"-R", kHoldChain, std::to_string(i + 1)}, rules[i])) ||
           Tool(tool, with({"-A", kHoldChain}, rules[i]));
    }
    while (ok && Tool(tool, {"-D", kHoldChain, std::to_string(rules.size() + 1)})) {
    }
  }
  // First in both hooks: a connection's own packets leave through OUTPUT,
  // an incoming connection's and a reply's come in through INPUT.
  for (const char* hook : {"OUTPUT", "INPUT"}) {
    if (ok && !Tool(tool, {"-C", hook, "-j", kHoldChain})) {
      ok = Tool(tool, {"-I", hook, "1", "-j", kHoldChain});
    }
  }
  if (!ok) {
    std::string command = last_command_, output = last_output_;
    RemoveFamily(tool);
    last_command_ = command;
    last_output_ = output;
  }
  return ok;
}

void HoldRules::RemoveFamily(const char* tool) {
  // A jump added twice (by two filters of the past) goes twice.
  for (const char* hook : {"OUTPUT", "INPUT"}) {
    while (Tool(tool, {"-D", hook, "-j", kHoldChain})) {
    }
  }
  Tool(tool, {"-F", kHoldChain});
  Tool(tool, {"-X", kHoldChain});
}

bool HoldRules::Install(bool fail_closed) {
  for (int i = 0; i < 2; ++i) {
    installed_[i] = InstallFamily(kTools[i], fail_closed);
    if (!installed_[i]) {
      NSLog(i == 0 ? "kestrunenke: cannot add the rules that hold connections: %s: %s\n"
                   : "kestrunenke: IPv6 connections are not held for questions: %s: %s\n",
            last_command_.c_str(), last_output_.c_str());
      if (i == 0) return false;
    }
  }
  fail_closed_ = fail_closed;
  return true;
}

bool HoldRules::SetFailClosed(bool fail_closed) {
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    if (!installed_[i]) continue;
    // The queue rules, each in its place (the reject rule is the first).
    const std::vector<std::vector<std::string>> rules = Rules(fail_closed);
    for (size_t r = 1; r < rules.size(); ++r) {
      std::vector<std::string> args = {"-R", kHoldChain, std::to_string(r + 1)};
      args.insert(args.end(), rules[r].begin(), rules[r].end());
      if (!Tool(kTools[i], args)) {
        NSLog("kestrunenke: cannot change the rule that holds connections: %s: %s\n",
              last_command_.c_str(), last_output_.c_str());
        ok = false;
      }
    }
  }
  if (ok) fail_closed_ = fail_closed;
  return ok;
}

bool HoldRules::Remove() {
  for (int i = 0; i < 2; ++i) {
    if (installed_[i]) RemoveFamily(kTools[i]);
    installed_[i] = false;
  }
  return true;
}

}  // namespace kestrune
