#include "kext_standin/channel.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

// Replies at most this long are copied into the channel's small buffer; longer
// ones (the lists) are queued as references to the shared listing.
constexpr size_t kInlineReply = 256;
constexpr size_t kReadChunk = 64 * 1024;
// The read size of channels whose peer is not root (more than three of the
// largest requests).
constexpr size_t kUserReadChunk = 4096;

}  // namespace

Channel::Channel(int fd, const AuthorizationSubject& peer, PayloadLength payload_length)
    : fd_(fd), peer_(peer), payload_length_(payload_length) {}

Channel::~Channel() {
  if (fd_ >= 0) close(fd_);
}

Channel::ReadResult Channel::Read(const RequestHandler& handler) {
  char buf[kReadChunk];
  // Other users' channels are read in small pieces: what follows a set that
  // waits for the authority is held until the answer, and stays small.
  size_t chunk = peer_.uid == 0 ? sizeof(buf) : kUserReadChunk;
  for (int round = 0;
       round < 4 && out_bytes_ < kChannelPauseOutputBytes && !input_closed_ && !waiting_; ++round) {
    ssize_t r = recv(fd_, buf, chunk, MSG_DONTWAIT);
    if (r > 0) {
      Consume(buf, static_cast<size_t>(r), handler);
      if (static_cast<size_t>(r) < chunk) break;
    } else if (r == 0) {
      input_closed_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      return ReadResult::kFailed;
    }
  }
  return ReadResult::kOk;
}

void Channel::Consume(const char* data, size_t n, const RequestHandler& handler) {
  while (n > 0 && !input_closed_) {
    if (!in_body_) {
      size_t take = std::min(n, sizeof(header_) - header_got_);
      memcpy(header_ + header_got_, data, take);
      header_got_ += take;
      data += take;
      n -= take;
      if (header_got_ < sizeof(header_)) return;
      header_got_ = 0;
      memcpy(&req_.header, header_, sizeof(req_.header));
      const RequestHeader& h = req_.header;
      if (h.verb == kernctl_wire::kVerbGet) {
        FinishRequest(handler);
        continue;
      }
      if (h.verb != kernctl_wire::kVerbSet) {
        // Without a known verb the framing of what follows is unknown: the
        // request is refused and the channel closed once the reply is out.
        QueueReply(EINVAL, 0, nullptr, 0);
        input_closed_ = true;
        return;
      }
      int refused = payload_length_(h.option, h.length);
      req_.payload.clear();
      skip_left_ = 0;
      req_.refuse_error = 0;
      if (refused != 0) {
        // The payload is read and dropped, never stored: a length is not
        // trusted to size anything.
        req_.refuse_error = refused;
        skip_left_ = h.length;
      } else {
        // A length the option's row allows: bounded by it.
        req_.payload.reserve(static_cast<size_t>(h.length));
      }
      in_body_ = true;
    }
    if (req_.refuse_error != 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, skip_left_));
      skip_left_ -= take;
      data += take;
      n -= take;
      if (skip_left_ == 0) FinishRequest(handler);
    } else {
      size_t take = std::min(n, static_cast<size_t>(req_.header.length) - req_.payload.size());
      req_.payload.append(data, take);
      data += take;
      n -= take;
      if (req_.payload.size() == req_.header.length) FinishRequest(handler);
    }
    if (waiting_) {
      // The channel's later requests wait behind the set: what was read of
      // them (at most one read's worth) is kept; the rest stays in the socket.
      held_.assign(data, n);
      return;
    }
  }
  // A set whose whole payload has arrived with its header (length 0).
  if (in_body_ && req_.refuse_error == 0 && req_.payload.size() == req_.header.length) {
    FinishRequest(handler);
  } else if (in_body_ && req_.refuse_error != 0 && skip_left_ == 0) {
    FinishRequest(handler);
  }
}

void Channel::FinishRequest(const RequestHandler& handler) {
  in_body_ = false;
  if (!handler(&req_)) {
    waiting_ = true;  // req_ is kept as it stands until ResumeHeld
    return;
  }
  req_.payload.clear();
  req_.refuse_error = 0;
}

void Channel::ResumeHeld(const RequestHandler& handler) {
  waiting_ = false;
  req_.payload.clear();
  req_.refuse_error = 0;
  std::string held;
  held.swap(held_);
  if (!held.empty()) Consume(held.data(), held.size(), handler);
}

void Channel::QueueReply(int error, uint32_t full_size, std::shared_ptr<const std::string> value,
                         size_t n) {
  MessageHeader h{kernctl_wire::kTypeReply, error, full_size, static_cast<uint32_t>(n)};
  pending_.append(reinterpret_cast<const char*>(&h), sizeof(h));
  out_bytes_ += sizeof(h);
  if (n == 0) return;
  if (n <= kInlineReply) {
    pending_.append(value->data(), n);
    out_bytes_ += n;
  } else {
    QueueShared(std::move(value), 0, n);
  }
}

void Channel::SealPending() {
  if (pending_.empty()) return;
  auto buf = std::make_shared<const std::string>(std::move(pending_));
  pending_.clear();
  out_.push_back(Chunk{buf, 0, buf->size()});
}

void Channel::QueueShared(std::shared_ptr<const std::string> buf, size_t off, size_t end) {
  SealPending();
  out_bytes_ += end - off;
  out_.push_back(Chunk{std::move(buf), off, end});
}

bool Channel::Flush() {
  SealPending();
  while (!out_.empty()) {
    iovec iov[64];
    int count = 0;
    for (auto it = out_.begin(); it != out_.end() && count < 64; ++it, ++count) {
      iov[count].iov_base = const_cast<char*>(it->buf->data() + it->off);
      iov[count].iov_len = it->end - it->off;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a client that went away gives EPIPE, never SIGPIPE.
    ssize_t w = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    out_bytes_ -= left;
    while (left > 0) {
      Chunk& c = out_.front();
      size_t take = std::min(left, c.end - c.off);
      c.off += take;
      left -= take;
      if (c.off == c.end) out_.pop_front();
    }
  }
  return true;
}

uint32_t Channel::WantedEvents() const {
  uint32_t want = 0;
  if (!input_closed_ && !waiting_ && out_bytes_ < kChannelPauseOutputBytes) want |= EPOLLIN;
  if (out_bytes_ > 0) want |= EPOLLOUT;
  return want;
}

}  // namespace kestrune
