// Live mode inside the stand-in: the packet threads judge each connection
// with the stand-in's own verdict (its switches, application list and process
// list, read under the server's lock), look owners up among the processes the
// daemon reported, and hand each event record to the loop thread, which adds
// the process's digest and broadcasts it to every channel.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_STANDIN_LIVE_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_STANDIN_LIVE_H_

#include <deque>
#include <memory>
#include <mutex>

#include "kext_standin/event_loop.h"
#include "kext_standin/live/live_mode.h"
#include "kext_standin/standin_server.h"

namespace kestrune {

// The stand-in's form of a live connection, for its verdict function.
Connection ToStandinConnection(const LiveConnection& c);

// Whether live connection `c` is blocked, given the verdict `v` that the
// stand-in's verdict function gave its stand-in form. A connection whose
// owner was not found fails closed: blocked unless filtering is off, since
// it may be any application's (list mode would let an empty name through).
bool LiveBlocked(const Verdict& v, const LiveConnection& c);

class StandinLive {
 public:
  // `loop` and `server` are borrowed and must outlive this object (destroy it
  // before the server). `config.enforce` picks enforce or observe.
  StandinLive(EventLoop* loop, StandinServer* server, LiveModeConfig config,
              LivePlatform platform = LivePlatform());
  ~StandinLive();

  // Starts intercepting (see LiveMode::Start). Loop thread, before or while
  // the loop runs. False on failure, with the reason logged.
  bool Start();
  // Removes the rules and stops the packet threads; events not yet
  // broadcast are dropped. Loop thread, also after the loop ended.
  bool Stop();

  LiveMode* live() { return live_.get(); }

 private:
  // Packet side (any thread): queue a record for the loop.
  void Post(const kestrune_info& info);
  // Loop side: broadcast what was posted.
  void Deliver();

  EventLoop* loop_;
  StandinServer* server_;
  std::unique_ptr<LiveMode> live_;
  int wake_fd_ = -1;
  bool watching_ = false;
  std::mutex mu_;
  std::deque<kestrune_info> posted_;
  uint64_t dropped_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_STANDIN_LIVE_H_
