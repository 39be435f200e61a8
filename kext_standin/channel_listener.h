// How the filter takes its control: one stand-in per control path, held by
// a lock file, and the two listening sockets, the control (mode 0666: any
// local user may open channels) and the feed (0600). Start refuses when
// another stand-in holds the lock or some other program answers on the
// control, or a path cannot be used (too long for a socket address, or a file
// that is not a socket is in the way: it is never removed); a socket file
// that nobody answers on, left by a stand-in that was killed, is replaced.
//
// Each accepted control connection is named by its kernel-verified peer,
// taken once, at accept, and admitted only while its uid holds fewer than
// per_uid_channel_limit channels and all users but root together fewer than
// the non-root limit (root is never refused for this: a reserve of
// descriptors stays free for it); a refused one is closed at once, with one
// log line a second at most. When the process is out of descriptors, one
// spare descriptor is given up to accept and shed the newest connection,
// so the listener does not stay readable and spin the loop.
//
// Threading: the loop thread.
#ifndef KESTRUNE_KEXT_STANDIN_CHANNEL_LISTENER_H_
#define KESTRUNE_KEXT_STANDIN_CHANNEL_LISTENER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "kext_standin/event_loop.h"
#include "platform/auth/peer_identity.h"
#include "platform/base/clock.h"
#include "platform/base/sys_result.h"

namespace kestrune {

class ChannelListener {
 public:
  struct Options {
    // Full paths of the control socket and the feed socket; the lock file is
    // the control path plus ".lock".
    std::string control_path;
    std::string feed_path;
    // Channels that one uid other than 0 may hold open at once, and that all
    // of them together may hold (0: the descriptor limit less a reserve that
    // stays free for root's channels).
    size_t per_uid_channel_limit = 256;
    size_t non_root_channel_limit = 0;
    // The peer of an accepted channel, as PeerSubject gives it: 0 or ESRCH
    // (admitted, without a start time) with *subject filled, or another
    // errno (the connection is closed). Default: PeerSubject, root's peers
    // without a start time (PeerNaming::kAllButRoot). Tests
    // replace it.
    std::function<int(int fd, AuthorizationSubject* subject)> peer_subject;
    // The clock of the refusal log's pace (borrowed; null: SystemClock()).
    Clock* clock = nullptr;
  };
  // A control connection admitted, with its peer. True: the callee owns
  // `fd` (non-blocking) and calls Release(peer) when it closes it; false:
  // it could not take it, and the listener closes it.
  using OnChannel = std::function<bool(int fd, const AuthorizationSubject& peer)>;
  // A feed connection; the callee owns `fd` (non-blocking).
  using OnFeed = std::function<void(int fd)>;

  // `loop` is borrowed and must outlive the listener.
  ChannelListener(EventLoop* loop, Options options);
  // Closes both listening sockets and, if Start succeeded, removes the two
  // socket files and the lock file (while still holding the lock).
  ~ChannelListener();
  ChannelListener(const ChannelListener&) = delete;
  ChannelListener& operator=(const ChannelListener&) = delete;

  // Takes the control as described above and starts accepting. Fails, with
  // a message that says why, when it cannot; nothing is then left listening.
  SysResult Start(OnChannel on_channel, OnFeed on_feed);

  // A channel that OnChannel was given has closed: its uid's share is free.
  void Release(const AuthorizationSubject& peer);

 private:
  SysResult Listen(const std::string& path, int mode, int* fd);
  void OnControlReadable();
  void OnFeedListenerReadable();
  bool Admit(const AuthorizationSubject& peer);

  EventLoop* loop_;
  Options options_;
  Clock* clock_;
  OnChannel on_channel_;
  OnFeed on_feed_;
  bool started_ = false;
  int lock_fd_ = -1;
  int control_fd_ = -1;
  int feed_fd_ = -1;
  int spare_fd_ = -1;  // given up to accept and shed a channel when out of descriptors
  std::unordered_map<uid_t, size_t> uid_channels_;
  size_t non_root_channels_ = 0;
  size_t non_root_limit_ = 0;
  bool shed_logged_ = false;
  Clock::time_point shed_logged_at_{};
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CHANNEL_LISTENER_H_
