// The channel's codec and output queue over a socketpair: requests framed the
// same whatever pieces they arrive in, a waiting request holding what
// follows it, refused framings never stored, and output that survives a full
// socket and a peer that went away.
#include "kext_standin/channel.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

constexpr uint32_t kFlagOption = 3;   // takes 8 bytes
constexpr uint32_t kEmptyOption = 18;  // takes none

// Plays the role of the channel's payload_length: 0 lets the payload be stored, while any other
// value becomes the request's refuse_error and its bytes are skipped. Kept captureless and static
// so that it fits a plain function pointer.
int TestPayloadLength(uint32_t option, uint64_t length) {
  if (option == kFlagOption) return length == 8 ? 0 : EINVAL;
  if (option == kEmptyOption) return length == 0 ? 0 : EINVAL;
  return ENOPROTOOPT;
}

// The header goes out as its raw bytes because Consume copies them straight back into a
// RequestHeader. The length is passed apart from the payload, since for a get it counts no bytes
// that follow.
std::string Request(uint32_t verb, uint32_t option, const std::string& payload,
                    uint32_t length) {
  RequestHeader h{verb, option, length};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + payload;
}
std::string Set(uint32_t option, const std::string& payload) {
  return Request(kernctl_wire::kVerbSet, option, payload, static_cast<uint32_t>(payload.size()));
}
// A get is complete at its header: its length field is the capacity for the reply, so Get(1, 60)
// is not followed by 60 bytes.
std::string Get(uint32_t option, uint32_t capacity) {
  return Request(kernctl_wire::kVerbGet, option, "", capacity);
}

struct Seen {
  uint32_t verb, option, length;
  std::string payload;
  int refuse_error;
  bool operator==(const Seen&) const = default;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends are non-blocking, so a full socket shows up as EAGAIN instead of stalling the
    // test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv_), 0);
    AuthorizationSubject peer{1234, 99, 1000};
    channel_ = std::make_unique<Channel>(sv_[0], peer, &TestPayloadLength);
  }
  void TearDown() override {
    channel_.reset();  // closes sv_[0]
    // May be -1 when a test has already closed the peer's end; close then just fails with EBADF.
    close(sv_[1]);
  }

  // A handler that records each request and makes the `wait_at`th (from 1)
  // wait.
  Channel::RequestHandler Recorder(size_t wait_at = 0) {
    // The payload is copied because the channel clears its request once the handler returns true.
    // The position is counted in seen_, which all recorders of a test share.
    return [this, wait_at](Channel::Request* r) {
      seen_.push_back({r->header.verb, r->header.option, r->header.length, r->payload,
                       r->refuse_error});
      // With the default of 0 no request waits, as seen_ holds at least one entry by now.
      return seen_.size() != wait_at;
    };
  }

  // Everything the peer can read now.
  std::string PeerReads() {
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t r = recv(sv_[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (r <= 0) break;
      all.append(buf, static_cast<size_t>(r));
    }
    return all;
  }

  int sv_[2];
  std::unique_ptr<Channel> channel_;
  std::vector<Seen> seen_;
};

TEST_F(ChannelTest, RequestsAreFramedTheSameWhateverTheirPieces) {
  const std::string flag(8, '\x01');
  const std::string stream = Get(1, 60) + Set(kFlagOption, flag) + Set(kFlagOption, "short") +
                             Set(77, std::string(1000, 'x')) + Set(kEmptyOption, "") +
                             Get(15, 4096);
  const std::vector<Seen> want = {
      {kernctl_wire::kVerbGet, 1, 60, "", 0},
      {kernctl_wire::kVerbSet, kFlagOption, 8, flag, 0},
      {kernctl_wire::kVerbSet, kFlagOption, 5, "", EINVAL},     // wrong length: dropped
      {kernctl_wire::kVerbSet, 77, 1000, "", ENOPROTOOPT},       // unknown: dropped
      {kernctl_wire::kVerbSet, kEmptyOption, 0, "", 0},
      {kernctl_wire::kVerbGet, 15, 4096, "", 0},
  };
  // One byte at a time splits every header and payload, 7 puts the cuts at shifting places, and a
  // header's size makes the first piece end exactly where the first get does.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}, sizeof(RequestHeader)}) {
    SCOPED_TRACE(piece);
    seen_.clear();
    // Consume never touches the socket, and the destructor skips a negative descriptor, so -1 will
    // do. A fresh channel for each size keeps framing state from carrying over.
    Channel ch(-1, AuthorizationSubject{}, &TestPayloadLength);
    for (size_t off = 0; off < stream.size(); off += piece) {
      ch.Consume(stream.data() + off, std::min(piece, stream.size() - off), Recorder());
    }
    EXPECT_EQ(seen_, want);
    EXPECT_FALSE(ch.input_closed());
  }
}

TEST_F(ChannelTest, AWaitingRequestHoldsWhatFollowsUntilResumed) {
  const std::string flag(8, '\x02');
  const std::string stream = Set(kFlagOption, flag) + Get(1, 60) + Set(kEmptyOption, "");
  // The handler returns false for the first set, so Consume stores the remaining get and empty set
  // in held_ without framing them.
  channel_->Consume(stream.data(), stream.size(), Recorder(/*wait_at=*/1));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(channel_->waiting());
  EXPECT_EQ(channel_->waiting_request().payload, flag);
  // Nothing is read while the request waits.
  EXPECT_EQ(channel_->WantedEvents() & EPOLLIN, 0u);
  // Frames the held bytes through the same Consume path; the new recorder appends to seen_, hence
  // three entries in total.
  channel_->ResumeHeld(Recorder());
  EXPECT_FALSE(channel_->waiting());
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[1].verb, kernctl_wire::kVerbGet);
  EXPECT_EQ(seen_[2].option, kEmptyOption);
}

TEST_F(ChannelTest, AnUnknownVerbIsAnsweredAndEndsTheInput) {
  const std::string stream = Request(9, 1, "", 0) + Get(1, 60);
  channel_->Consume(stream.data(), stream.size(), Recorder());
  EXPECT_TRUE(seen_.empty());  // not even the get after it
  EXPECT_TRUE(channel_->input_closed());
  // The refusal was only queued by Consume; nothing reaches the peer before Flush.
  ASSERT_TRUE(channel_->Flush());
  std::string out = PeerReads();
  ASSERT_EQ(out.size(), sizeof(MessageHeader));
  MessageHeader h;
  memcpy(&h, out.data(), sizeof(h));
  EXPECT_EQ(h.type, kernctl_wire::kTypeReply);
  EXPECT_EQ(h.error, EINVAL);
  EXPECT_TRUE(channel_->Finished());
}

TEST_F(ChannelTest, OutputSurvivesAFullSocketAndFailsOnAGonePeer) {
  // A small send buffer forces partial writes, so Flush has to stop in the middle of a chunk and
  // pick up there on the next call.
  int small = 4096;
  ASSERT_EQ(setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  auto listing = std::make_shared<const std::string>(std::string(300000, 'L'));
  channel_->QueueReply(0, 42, std::make_shared<const std::string>("tiny"), 4);
  // At 300000 bytes this is over the inline limit, so the listing is queued by reference. Its
  // header joins the first header and "tiny" in one sealed chunk, which keeps the bytes in order
  // ahead of it.
  channel_->QueueReply(0, static_cast<uint32_t>(listing->size()), listing, listing->size());
  channel_->QueueShared(listing, 0, 1000);
  const size_t total = 2 * sizeof(MessageHeader) + 4 + listing->size() + 1000;
  EXPECT_EQ(channel_->out_bytes(), total);
  std::string got;
  // Each round drains the peer to make room for the next Flush; the cap turns a stalled queue into
  // a failed size check instead of an endless loop.
  for (int i = 0; i < 10000 && got.size() < total; ++i) {
    ASSERT_TRUE(channel_->Flush());  // a full socket is no failure
    if (channel_->out_bytes() > 0) {
      EXPECT_NE(channel_->WantedEvents() & EPOLLOUT, 0u);
    }
    got += PeerReads();
  }
  ASSERT_EQ(got.size(), total);
  EXPECT_EQ(channel_->out_bytes(), 0u);
  MessageHeader first;
  memcpy(&first, got.data(), sizeof(first));
  EXPECT_EQ(first.length, 4u);
  EXPECT_EQ(got.substr(sizeof(first), 4), "tiny");
  EXPECT_EQ(got.substr(2 * sizeof(MessageHeader) + 4, listing->size()), *listing);

  close(sv_[1]);
  // Keeps TearDown from closing a descriptor number that may have been reused.
  sv_[1] = -1;
  // Something must be queued, since Flush returns true on an empty queue without trying the
  // socket.
  channel_->QueueReply(0, 0, nullptr, 0);
  EXPECT_FALSE(channel_->Flush());
}

}  // namespace
}  // namespace kestrune
