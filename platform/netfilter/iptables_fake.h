// A ToolRunner for tests that records every argument vector and answers
// through a handler; FakeIptables is a small model of iptables' filter table
// behind it, enough to check that rules go in and come out exactly.
#ifndef KESTRUNE_PLATFORM_NETFILTER_IPTABLES_FAKE_H_
#define KESTRUNE_PLATFORM_NETFILTER_IPTABLES_FAKE_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netfilter/iptables.h"

namespace kestrune {

class FakeToolRunner : public ToolRunner {
 public:
  // Answers one command: the exit status (or a failure) and its output.
  using Handler = std::function<SysResult(const std::vector<std::string>& argv, std::string* out)>;

  FakeToolRunner();
  SysResult Run(const std::vector<std::string>& argv, std::string* output,
                int timeout_ms) override;

  void set_handler(Handler h);
  std::vector<std::vector<std::string>> commands() const;
  void ClearCommands();

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<std::vector<std::string>> commands_;
};

// The filter and security tables of iptables-nft and ip6tables-nft, modelled
// for the commands QueueRules and HoldRules use: -N, -X, -F, -A, -I, -R, -C,
// -D, -S (with -w
// ignored, -t picking the table). Chains OUTPUT, INPUT and FORWARD exist from
// the start. A `tool` argument below names the filter table by the program
// ("iptables-nft") and the security table as "iptables-nft/security".
class FakeIptables {
 public:
  FakeIptables();
  // Handles one command as the tool would; the exit status is 0, 1 or 2.
  SysResult Handle(const std::vector<std::string>& argv, std::string* out);
  // The rules of a chain as "-A CHAIN ..." lines (tool is the program name).
  std::vector<std::string> Rules(const std::string& tool, const std::string& chain) const;
  bool HasChain(const std::string& tool, const std::string& chain) const;
  // Makes every command of `tool` whose arguments contain `word` fail.
  void FailWhen(const std::string& tool, const std::string& word);
  // The whole table as -S lists it.
  std::string Listing(const std::string& tool) const;

 private:
  struct Table {
    std::vector<std::string> order;  // chain names in creation order
    std::map<std::string, std::vector<std::vector<std::string>>> chains;
  };
  std::map<std::string, Table> tables_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_NETFILTER_IPTABLES_FAKE_H_
