// One channel of the filter's control: the framing of its requests (the
// codec) and the queue of what goes out to it (replies and events), over a
// non-blocking UNIX stream socket. The wire format is platform/kernctl's
// (kernctl_wire.h): a request is a RequestHeader and, for a set, its payload;
// every reply and event is a MessageHeader and its bytes.
//
// A set's payload is read only when its length is the one its option takes:
// otherwise it is read and dropped as it comes, never stored, and the
// request carries the error its reply will give (ENOPROTOOPT for an unknown
// option, EINVAL for a wrong length), so a length is never trusted to size
// anything. A request with an unknown verb leaves the framing unknown: it
// is answered EINVAL and nothing more is read.
//
// Output is a queue of chunks of shared, immutable buffers, so that one
// listing or one batch of events is held once however many channels it goes
// to. The channel owns its socket and closes it when destroyed.
//
// Threading: not thread-safe; the server uses each channel on its loop
// thread.
#ifndef KESTRUNE_KEXT_STANDIN_CHANNEL_H_
#define KESTRUNE_KEXT_STANDIN_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/auth/peer_identity.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {

// A channel whose unsent output reaches this size is not read until it has
// taken some of it: a client that sends requests and never reads the replies
// stalls itself only, and costs a bounded amount of memory.
inline constexpr size_t kChannelPauseOutputBytes = 64 * 1024;

class Channel {
 public:
  // One whole request as it was framed.
  struct Request {
    kernctl_wire::RequestHeader header{};
    // A set's payload, when its length is right for its option.
    std::string payload;
    // Non-zero when the set is refused for its framing (ENOPROTOOPT,
    // EINVAL); its payload was dropped.
    int refuse_error = 0;
  };
  // Called for each whole request, in order. Returns true to go on, false
  // when the request waits (for the authority): what was read after it is
  // held until ResumeHeld.
  using RequestHandler = std::function<bool(Request* request)>;
  // Whether a set of `option` may carry `length` bytes: 0, EINVAL (a wrong
  // length) or ENOPROTOOPT (not an option that can be set); pure.
  using PayloadLength = int (*)(uint32_t option, uint64_t length);

  // Takes `fd` (non-blocking, connected) and the peer the kernel named for
  // it. `payload_length` is FilterState::SetPayloadError, or a test's.
  Channel(int fd, const AuthorizationSubject& peer, PayloadLength payload_length);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_; }
  const AuthorizationSubject& peer() const { return peer_; }

  // --- input ----------------------------------------------------------------------
  enum class ReadResult { kOk, kFailed };
  // Reads what the socket holds, a few reads at most (so other channels get
  // their turn), and hands each whole request to `handler`. Peers other than
  // root are read 4 KiB at a time, so that what follows a set that waits
  // stays small. Reads nothing while a request waits, the output is at
  // kChannelPauseOutputBytes or more, or the input has ended. kFailed when
  // the socket failed (the caller closes the channel).
  ReadResult Read(const RequestHandler& handler);
  // Frames `n` bytes of requests (the codec itself; Read feeds it).
  void Consume(const char* data, size_t n, const RequestHandler& handler);
  // Whether a request waits (the handler returned false for it), and that
  // request, kept as it was framed until ResumeHeld.
  bool waiting() const { return waiting_; }
  const Request& waiting_request() const { return req_; }
  // The request that waited is done: frames what was held after it (which
  // may wait again).
  void ResumeHeld(const RequestHandler& handler);
  // Whether the peer closed its end, or an unknown verb ended the framing.
  bool input_closed() const { return input_closed_; }

  // --- output ---------------------------------------------------------------------
  // Queues a reply: its error, the option's whole size, and the first `n`
  // bytes of `value` (null when n is 0). Short replies are copied, longer
  // ones queued as a reference to `value`.
  void QueueReply(int error, uint32_t full_size, std::shared_ptr<const std::string> value,
                  size_t n);
  // Queues bytes [off, end) of the shared buffer `buf` (whole messages).
  void QueueShared(std::shared_ptr<const std::string> buf, size_t off, size_t end);
  // Writes what the socket takes now. False when the socket failed (the
  // caller closes the channel); a full socket is no failure.
  bool Flush();
  // Bytes queued and not yet written.
  size_t out_bytes() const { return out_bytes_; }
  // The events to watch the socket for: input while it may be read,
  // output while anything is queued. Zero, with input_closed and nothing
  // queued, means the channel is done.
  uint32_t WantedEvents() const;
  // Whether the channel is done: its input ended and all was written.
  bool Finished() const { return input_closed_ && out_bytes_ == 0; }

  // --- the server's bookkeeping ---------------------------------------------------
  // The events the loop watches now (kept by the server).
  uint32_t watched = 0;
  // On the server's list of channels with output to write at idle.
  bool dirty = false;
  // Events dropped for this channel, and whether it is dropping now.
  bool dropping = false;
  uint64_t dropped = 0;
  // The broadcast's shares while the channel's queue is full (see
  // event_broadcast.h): events queued per application since it filled,
  // and events dropped per application since it began dropping.
  std::unordered_map<std::string, uint32_t> share_queued;
  std::unordered_map<std::string, uint64_t> share_dropped;
  // The id of the authority's question about the waiting request, or 0.
  uint64_t wait_id = 0;

 private:
  struct Chunk {
    std::shared_ptr<const std::string> buf;
    size_t off;
    size_t end;
  };
  void FinishRequest(const RequestHandler& handler);
  void SealPending();

  int fd_;
  AuthorizationSubject peer_;
  PayloadLength payload_length_;
  // Framing.
  char header_[sizeof(kernctl_wire::RequestHeader)];
  size_t header_got_ = 0;
  bool in_body_ = false;
  Request req_;
  uint64_t skip_left_ = 0;  // bytes of a refused set still to drop
  bool input_closed_ = false;
  bool waiting_ = false;
  std::string held_;  // read after a waiting request, framed when it is done
  // Output.
  std::deque<Chunk> out_;
  std::string pending_;  // small bytes not yet turned into a chunk
  size_t out_bytes_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CHANNEL_H_
