// What the stand-in asks of a live engine, the part of the filter that
// judges this machine's connections as they are made. Two engines implement
// it: the BPF engine (bpf_engine.h), whose programs in the kernel decide
// from maps kept equal to the filter's state, and the queue engine
// (queue_engine.h), whose packet threads decide each new connection's first
// packet from the netfilter queue. StandinLive (standin_live.h) picks one and
// talks to it through this interface only.
//
// Threading: every call comes from the stand-in's loop thread (or the thread
// that made the engine, before the loop runs).
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_LIVE_ENGINE_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_LIVE_ENGINE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/sys_result.h"
#include "kext_standin/filter_state.h"

namespace kestrune {

class LiveEngine {
 public:
  virtual ~LiveEngine() = default;

  // The engine's name in logs and in KESTRUNE_LIVE_ENGINE: "bpf" or "nfqueue".
  virtual const char* name() const = 0;

  // Starts judging connections. Succeeds when they are being judged; fails
  // with the reason, with nothing new left behind. Call once.
  virtual SysResult Start() = 0;

  // This process stops judging; idempotent. The queue engine removes its
  // rules (true when they are gone), so connections pass unjudged; the BPF
  // engine lets go of its programs without detaching them (true), so they
  // go on judging with the last state until the next stand-in takes them
  // over or an unload detaches them.
  virtual bool Stop() = 0;

  // A set succeeded (the server's state has changed already; `change` is
  // the set as applied): the engine brings its own copy of the state up to
  // date. Engines that read the server's state for every verdict do nothing.
  virtual void OnStateSet(const FilterChange& change) = 0;

  // Whether the running engine judges this process's own connections of
  // IPv4 (`ipv6` false) or IPv6. False before Start or after a failed one.
  virtual bool SeesOwnConnections(bool ipv6) const = 0;

  // Connection events the engine itself lost since Start (its ring or its
  // queue to the loop was full).
  virtual uint64_t lost_events() const = 0;
};

// Whether, and how, live mode runs (KESTRUNE_LIVE).
enum class LiveSetting { kOff, kEnforce, kObserve };

// Reads the value of KESTRUNE_LIVE into *out: unset or empty is off,
// "enforce" and "observe" are the two modes. Anything else fails with
// EINVAL and a message naming the variable, *out untouched (the filter
// refuses to start rather than guess). Pure.
SysResult ParseLiveSetting(const char* value, LiveSetting* out);

// Which engine judges live connections: the BPF programs, the packet queue,
// or (auto) the BPF programs when they load and attach, else the queue.
enum class LiveEngineChoice { kAuto, kBpf, kQueue };

// Reads KESTRUNE_LIVE_ENGINE into *out: unset or empty is auto, "bpf" and
// "nfqueue" the two engines; anything else fails with EINVAL and a message
// naming the variable, *out untouched. Pure.
SysResult ParseLiveEngineChoice(const char* value, LiveEngineChoice* out);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_LIVE_ENGINE_H_
