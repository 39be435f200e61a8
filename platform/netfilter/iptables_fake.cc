/*
 * Models iptables in memory, so that code which adds and removes rules can be tested without
 * touching the system's own. The runner logs each argument vector and passes it to its handler;
 * once a test points that handler at FakeIptables::Handle, the words are parsed and applied to the
 * stored chains. An exit status, also a non-zero one, travels as SysResult::Ok(n), while Fail
 * means the tool could not be run at all. Rules, HasChain and Listing read the resulting state
 * back.
 */
#include "platform/netfilter/iptables_fake.h"

#include <algorithm>

namespace kestrune {

FakeToolRunner::FakeToolRunner() {
  handler_ = [](const std::vector<std::string>&, std::string*) { return SysResult::Ok(0); };
}

SysResult FakeToolRunner::Run(const std::vector<std::string>& argv, std::string* output,
                                 int) {
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(argv);
    // The handler is copied so that it runs after the lock is released and may itself call
    // commands() or set_handler() without a deadlock. The command is recorded before it is
    // answered, so failing ones are listed too.
    h = handler_;
  }
  std::string out;
  SysResult r = h(argv, &out);
  if (output != nullptr) *output = out;
  return r;
}

void FakeToolRunner::set_handler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

std::vector<std::vector<std::string>> FakeToolRunner::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

void FakeToolRunner::ClearCommands() {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.clear();
}

FakeIptables::FakeIptables() {
  for (const char* tool : {"iptables-nft", "ip6tables-nft", "iptables-nft/security",
                           "ip6tables-nft/security"}) {
    // The bare program name is the key of the filter table; Handle builds the same "/security"
    // suffix from -t.
    Table& t = tables_[tool];
    for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) {
      t.order.push_back(chain);
      t.chains[chain];
    }
  }
}

void FakeIptables::FailWhen(const std::string& tool, const std::string& word) {
  failures_.emplace_back(tool, word);
}

SysResult FakeIptables::Handle(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return SysResult::Fail(EINVAL);
  if (!tables_.count(argv[0])) return SysResult::Fail(ENOENT);
  for (const auto& f : failures_) {
    // The word must equal a whole argument. The search covers argv before -t is stripped, so
    // "security" picks out the commands for that table.
    if (f.first == argv[0] && std::find(argv.begin(), argv.end(), f.second) != argv.end()) {
      *out = "iptables: injected failure.\n";
      return SysResult::Ok(1);
    }
  }
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  args.erase(std::remove(args.begin(), args.end(), "-w"), args.end());
  std::string key = argv[0];
  if (args.size() >= 2 && args[0] == "-t") {
    // "-t security" turns the key iptables-nft into iptables-nft/security; "-t filter" leaves it
    // as it is.
    if (args[1] != "filter") key += "/" + args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  auto tit = tables_.find(key);
  if (tit == tables_.end()) {
    *out = "iptables: can't initialize table.\n";
    return SysResult::Ok(3);
  }
  Table& t = tit->second;
  if (args.empty()) return SysResult::Ok(2);
  const std::string& op = args[0];
  if (op == "-S") {
    *out = Listing(key);
    return SysResult::Ok(0);
  }
  if (args.size() < 2) return SysResult::Ok(2);
  const std::string& chain = args[1];
  auto cit = t.chains.find(chain);
  if (op == "-N") {
    if (cit != t.chains.end()) {
      *out = "iptables: Chain already exists.\n";
      return SysResult::Ok(1);
    }
    t.order.push_back(chain);
    // Indexing creates the empty chain. Both order and chains must be updated, because Listing
    // walks the one and takes the rules from the other.
    t.chains[chain];
    return SysResult::Ok(0);
  }
  if (cit == t.chains.end()) {
    *out = "iptables: No chain/target/match by that name.\n";
    return SysResult::Ok(1);
  }
  if (op == "-X") {
    // A chain that is not empty or that a rule jumps to cannot be deleted.
    if (!cit->second.empty()) return SysResult::Ok(1);
    for (const auto& [name, rules] : t.chains) {
      for (const auto& rule : rules) {
        if (std::find(rule.begin(), rule.end(), chain) != rule.end()) {
          *out = "iptables: Too many links.\n";
          return SysResult::Ok(1);
        }
      }
    }
    t.chains.erase(cit);
    // chain refers to a word in args, not to the erased map key, so it is still valid here.
    t.order.erase(std::find(t.order.begin(), t.order.end(), chain));
    return SysResult::Ok(0);
  }
  if (op == "-F") {
    cit->second.clear();
    return SysResult::Ok(0);
  }
  std::vector<std::string> rule;
  size_t first = 2;
  // "-I OUTPUT 1 -j X" has a number at args[2], so its rule starts at index 3; "-D OUTPUT -j X"
  // has none and starts at 2.
  if ((op == "-I" || op == "-R" || op == "-D") && args.size() > 2 && !args[2].empty() &&
      args[2][0] != '-') {
    first = 3;
  }
  rule.assign(args.begin() + static_cast<long>(first), args.end());
  // A jump target must exist, as in iptables.
  for (size_t i = 0; i + 1 < rule.size(); ++i) {
    static const char* const kTargets[] = {"NFQUEUE", "ACCEPT", "DROP", "REJECT", "NFLOG", "MARK"};
    if (rule[i] == "-j" && std::find(std::begin(kTargets), std::end(kTargets), rule[i + 1]) ==
                               std::end(kTargets) &&
        !t.chains.count(rule[i + 1])) {
      return SysResult::Ok(2);
    }
  }
  auto& rules = cit->second;
  if (op == "-A") {
    rules.push_back(rule);
    return SysResult::Ok(0);
  }
  if (op == "-I") {
    // Numbers count from 1. With two rules, 3 becomes pos 2 and appends, while 4 becomes 3 and is
    // refused; 0 wraps to a huge value and is refused as well.
    size_t pos = first == 3 ? static_cast<size_t>(std::stoi(args[2])) - 1 : 0;
    if (pos > rules.size()) return SysResult::Ok(1);
    rules.insert(rules.begin() + static_cast<long>(pos), rule);
    return SysResult::Ok(0);
  }
  if (op == "-R") {
    // Without a number pos stays 0, which is refused below.
    size_t pos = first == 3 ? static_cast<size_t>(std::stoi(args[2])) : 0;
    if (pos == 0 || pos > rules.size()) {
      *out = "iptables: Index of replacement too big.\n";
      return SysResult::Ok(1);
    }
    rules[pos - 1] = rule;
    return SysResult::Ok(0);
  }
  if (op == "-C") {
    // Rules are equal only if all their words agree in spelling and order.
    return SysResult::Ok(std::find(rules.begin(), rules.end(), rule) != rules.end() ? 0 : 1);
  }
  if (op == "-D" && first == 3) {  // by number, as iptables -D CHAIN N
    size_t pos = static_cast<size_t>(std::stoi(args[2]));
    if (pos == 0 || pos > rules.size()) {
      *out = "iptables: Index of deletion too big.\n";
      return SysResult::Ok(1);
    }
    // The rules behind it move up, so deleting the same number again takes the next one.
    rules.erase(rules.begin() + static_cast<long>(pos - 1));
    return SysResult::Ok(0);
  }
  if (op == "-D") {
    // Of several equal rules only the first is removed.
    auto it = std::find(rules.begin(), rules.end(), rule);
    if (it == rules.end()) {
      *out = "iptables: Bad rule (does a matching rule exist in that chain?).\n";
      return SysResult::Ok(1);
    }
    rules.erase(it);
    return SysResult::Ok(0);
  }
  return SysResult::Ok(2);
}

std::vector<std::string> FakeIptables::Rules(const std::string& tool,
                                             const std::string& chain) const {
  std::vector<std::string> lines;
  auto tit = tables_.find(tool);
  if (tit == tables_.end()) return lines;
  auto cit = tit->second.chains.find(chain);
  if (cit == tit->second.chains.end()) return lines;
  for (const auto& rule : cit->second) {
    std::string line = "-A " + chain;
    for (const auto& a : rule) line += " " + a;
    lines.push_back(line);
  }
  return lines;
}

bool FakeIptables::HasChain(const std::string& tool, const std::string& chain) const {
  auto tit = tables_.find(tool);
  return tit != tables_.end() && tit->second.chains.count(chain) > 0;
}

// Chains appear in creation order, declarations before rules, so equal listings mean equal chains,
// rules and order. An unknown table gives an empty string.
std::string FakeIptables::Listing(const std::string& tool) const {
  std::string out;
  auto tit = tables_.find(tool);
  if (tit == tables_.end()) return out;
  const Table& t = tit->second;
  for (const auto& chain : t.order) {
    if (chain == "INPUT" || chain == "FORWARD" || chain == "OUTPUT") {
      out += "-P " + chain + " ACCEPT\n";
    } else {
      out += "-N " + chain + "\n";
    }
  }
  for (const auto& chain : t.order) {
    for (const auto& line : Rules(tool, chain)) out += line + "\n";
  }
  return out;
}

}  // namespace kestrune
