// The broadcast over socketpairs: whole records from a feed's pieces, and a
// channel that does not read losing whole events while the others get all.
#include "kext_standin/event_broadcast.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kext_client/records.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;

constexpr size_t kRec = sizeof(kestrune_info);
constexpr size_t kMessage = sizeof(MessageHeader) + kRec;

std::string Records(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    kestrune_info info;
    memset(&info, 0, sizeof(info));
    info.pid = i;
    out.append(reinterpret_cast<const char*>(&info), sizeof(info));
  }
  return out;
}

TEST(FeedAssemblerTest, WholeRecordsWhateverThePieces) {
  const std::string bytes = Records(1, 5) + "tail";  // a partial sixth never comes out
  for (size_t piece : {bytes.size(), size_t{1}, size_t{100}, kRec, kRec + 1}) {
    SCOPED_TRACE(piece);
    FeedAssembler feed;
    std::vector<int> pids;
    for (size_t off = 0; off < bytes.size(); off += piece) {
      feed.Add(bytes.data() + off, std::min(piece, bytes.size() - off),
               [&](const char* records, size_t count) {
                 for (size_t i = 0; i < count; ++i) {
                   kestrune_info info;
                   memcpy(&info, records + i * kRec, kRec);
                   pids.push_back(info.pid);
                 }
               });
    }
    EXPECT_EQ(pids, (std::vector<int>{1, 2, 3, 4, 5}));
  }
}

TEST(EventBroadcastTest, ASlowChannelLosesWholeEventsAndHoldsUpNoOther) {
  int slow[2], fast[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, slow), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fast), 0);
  ChannelMap channels;
  channels[slow[0]] = std::make_unique<Channel>(slow[0], AuthorizationSubject{}, nullptr);
  channels[fast[0]] = std::make_unique<Channel>(fast[0], AuthorizationSubject{}, nullptr);
  // Room for five events, of which allowed ones may use three and three
  // quarters.
  EventBroadcast broadcast(5 * kMessage);
  std::vector<int> dirty;
  std::string fast_got;
  for (int batch = 0; batch < 3; ++batch) {
    std::string recs = Records(1 + batch * 3, 3);
    broadcast.Send(recs.data(), 3, channels, &dirty);
    // Only the fast channel is written (the slow one's peer never reads, as
    // if its socket were full); each dirty channel is listed once.
    ASSERT_TRUE(channels[fast[0]]->Flush());
    channels[fast[0]]->dirty = false;
    char buf[8192];
    ssize_t r;
    while ((r = recv(fast[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) fast_got.append(buf, r);
  }
  EXPECT_EQ(dirty.size(), 4u);  // fast each time (flushed between), slow once
  ASSERT_EQ(fast_got.size(), 9 * kMessage);
  for (int i = 0; i < 9; ++i) {
    MessageHeader h;
    kestrune_info info;
    memcpy(&h, fast_got.data() + i * kMessage, sizeof(h));
    memcpy(&info, fast_got.data() + i * kMessage + sizeof(h), kRec);
    EXPECT_EQ(h.type, kernctl_wire::kTypeEvent);
    EXPECT_EQ(h.length, kRec);
    EXPECT_EQ(info.pid, i + 1);
  }
  const Channel& s = *channels[slow[0]];
  EXPECT_EQ(s.out_bytes(), 3 * kMessage);  // whole events only
  EXPECT_EQ(s.dropped, 6u);
  EXPECT_TRUE(s.dropping);
  EXPECT_EQ(broadcast.dropped_events(), 6u);
  channels.clear();
  close(slow[1]);
  close(fast[1]);
}

std::string AppRecords(const std::string& app, int count, bool blocked) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    kestrune_info info;
    memset(&info, 0, sizeof(info));
    info.kind = 1;
    info.blocked = blocked ? 1 : 0;
    strncpy(info.procName, app.c_str(), sizeof(info.procName) - 1);
    out.append(reinterpret_cast<const char*>(&info), sizeof(info));
  }
  return out;
}

// The applications of the events queued on a channel whose peer reads
// nothing, in order, read back from the socket.
std::vector<std::string> QueuedApps(Channel* ch, int peer) {
  std::vector<std::string> apps;
  std::string got;
  while (ch->out_bytes() > 0) {
    EXPECT_TRUE(ch->Flush());
    char buf[65536];
    ssize_t r;
    while ((r = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, r);
  }
  for (size_t off = 0; off + kMessage <= got.size(); off += kMessage) {
    kestrune_info info;
    memcpy(&info, got.data() + off + sizeof(MessageHeader), kRec);
    apps.emplace_back(info.procName, strnlen(info.procName, sizeof(info.procName)));
  }
  return apps;
}

// Eight applications flood a channel that has stopped reading; another
// one's events, allowed and blocked, still go through, and the flooders
// keep to their shares.
TEST(EventBroadcastTest, AFloodOfSomeApplicationsNeverCrowdsOutAnother) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  ChannelMap channels;
  channels[sv[0]] = std::make_unique<Channel>(sv[0], AuthorizationSubject{}, nullptr);
  constexpr size_t kCapacity = 160;
  EventBroadcast broadcast(kCapacity * kMessage);
  std::vector<int> dirty;
  for (int round = 0; round < 50; ++round) {
    for (int f = 0; f < 8; ++f) {
      std::string recs = AppRecords("flood" + std::to_string(f), 20, false);
      broadcast.Send(recs.data(), 20, channels, &dirty);
    }
  }
  std::string quiet = AppRecords("quiet", 1, false) + AppRecords("quiet", 1, true);
  broadcast.Send(quiet.data(), 2, channels, &dirty);
  std::string blocked_flood = AppRecords("flood0", 50, true);
  broadcast.Send(blocked_flood.data(), 50, channels, &dirty);
  std::string late = AppRecords("late", 1, true);
  broadcast.Send(late.data(), 1, channels, &dirty);

  std::vector<std::string> apps = QueuedApps(channels[sv[0]].get(), sv[1]);
  std::map<std::string, int> per_app;
  for (const std::string& a : apps) ++per_app[a];
  EXPECT_EQ(per_app["quiet"], 2);
  EXPECT_EQ(per_app["late"], 1);
  EXPECT_EQ(apps.back(), "late");
  for (int f = 0; f < 8; ++f) {
    int n = per_app["flood" + std::to_string(f)];
    EXPECT_LE(n, static_cast<int>(kCapacity / 4)) << "flood" << f;
  }
  EXPECT_LE(apps.size(), kCapacity);
  EXPECT_GT(broadcast.dropped_events(), 7000u);
  channels.clear();
  close(sv[1]);
}

// Alone, an application may fill the queue, up to the quarter kept for
// blocked connections.
TEST(EventBroadcastTest, OneApplicationAloneUsesTheQueue) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  ChannelMap channels;
  channels[sv[0]] = std::make_unique<Channel>(sv[0], AuthorizationSubject{}, nullptr);
  EventBroadcast broadcast(100 * kMessage);
  std::vector<int> dirty;
  std::string allowed = AppRecords("curl", 200, false);
  broadcast.Send(allowed.data(), 200, channels, &dirty);
  EXPECT_EQ(channels[sv[0]]->out_bytes(), 75 * kMessage);
  std::string blocked = AppRecords("curl", 200, true);
  broadcast.Send(blocked.data(), 200, channels, &dirty);
  EXPECT_EQ(channels[sv[0]]->out_bytes(), 100 * kMessage);
  channels.clear();
  close(sv[1]);
}

}  // namespace
}  // namespace kestrune
