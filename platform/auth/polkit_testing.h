// Test support: the real polkit, privately. A system bus of the test's own
// (dbus-daemon with its own configuration, in a temporary folder) and the
// real polkitd on it, started in a mount namespace of its own where the
// project's packaged policy and a rules file that the test writes are
// bind-mounted over polkit's folders; nothing of the machine's polkit, bus or
// files changes. While it runs, DBUS_SYSTEM_BUS_ADDRESS names the private bus
// in this process, so the programs a test starts ask this polkit.
//
// Needs root, mount namespaces (unshare and mount, util-linux), dbus-daemon,
// polkitd and its user; Start says which is missing. Leftovers of a run that
// crashed (their owner gone) are stopped and removed at the next Start.
#ifndef KESTRUNE_PLATFORM_AUTH_POLKIT_TESTING_H_
#define KESTRUNE_PLATFORM_AUTH_POLKIT_TESTING_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/test_root.h"

namespace kestrune {

class PolkitTestBus {
 public:
  PolkitTestBus() = default;
  // Stops polkitd and the bus, removes the folder, restores
  // DBUS_SYSTEM_BUS_ADDRESS.
  ~PolkitTestBus();
  PolkitTestBus(const PolkitTestBus&) = delete;
  PolkitTestBus& operator=(const PolkitTestBus&) = delete;

  // Starts the bus and polkitd with `rules` (JavaScript) as the only rules
  // file and the packaged policy as the only actions, and waits (up to 10 s)
  // until polkitd answers on the bus. False with the reason in *why when
  // something it needs is not here or does not start. Call once, from a
  // process with no other threads running (it forks).
  bool Start(const std::string& rules, std::string* why);

  // Replaces the rules file and waits (up to 30 s) until polkitd has
  // loaded it, as its log says; false when it could not be written or
  // polkitd did not load it in that time.
  bool SetRules(const std::string& rules);

  // Starts an authentication agent for process `pid` (with its start time):
  // every authentication polkitd wants for that process it grants as an
  // administrator would; a `silent` one answers none (a dialog left open)
  // until polkitd cancels it. False with the reason in *why when it cannot
  // run (no /usr/bin/python3 with its GObject bindings).
  bool StartAgent(pid_t pid, std::string* why, bool silent = false);
  // How many authentications the agent has been asked for so far, and how
  // many polkitd has cancelled.
  int AgentRequests() const;
  int AgentCancellations() const;

  // "unix:path=<folder>/bus".
  const std::string& address() const { return address_; }
  std::string log() const;  // what the bus and polkitd wrote

 private:
  void Stop();

  std::unique_ptr<ScopedTestRoot> dir_root_;  // the run's folder
  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t polkitd_pid_ = -1;
  pid_t agent_pid_ = -1;
  bool had_address_ = false;
  std::string old_address_;
  int rules_set_ = 0;  // SetRules calls so far, for the mark of each load
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_AUTH_POLKIT_TESTING_H_
