#include "notifier/question_asker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "notifier/kestrune_notifier.h"
#include "platform/base/log.h"

namespace kestrune {

ConnectionQuestion QuestionText(const QuestionLine& q, const std::string& user,
                                const std::string& host) {
  ConnectionQuestion c;
  c.id = q.id;
  c.app = q.command;
  c.path = q.path;
  c.details = "pid " + std::to_string(q.pid);
  if (!user.empty()) c.details += ", user " + user;
  if (q.ppid > 0) c.details += ", parent " + std::to_string(q.ppid);
  std::string proto = q.protocol == "udp" ? "UDP" : "TCP";
  c.destination = (host.empty() ? q.address : host + " (" + q.address + ")") + " port " +
                  std::to_string(q.port) + ", " + proto;
  c.outgoing = q.outgoing;
  c.seconds = q.seconds;
  c.default_blocked = q.default_blocked;
  c.text = c.app + " (" + c.details + ")" + (c.path.empty() ? "" : " " + c.path) +
           (q.outgoing ? " wants to connect to " : " is being connected to from ") +
           c.destination + ". Unanswered in " + std::to_string(q.seconds) + " s it is " +
           (q.default_blocked ? "denied." : "allowed.");
  return c;
}

QuestionAsker::QuestionAsker(QuestionWindow* window, KestruneClient* client,
                             std::shared_ptr<HostNameLookups> host_names, Post post)
    : window_(window),
      client_(client),
      host_names_(std::move(host_names)),
      link_(std::make_shared<Link>(Link{this, std::move(post)})) {}

QuestionAsker::~QuestionAsker() {
  // An answer already posted finds no one (the main thread reads this).
  link_->asker = nullptr;
}

void QuestionAsker::OnRecord(const kestrune_info& record) {
  QuestionEvent ev;
  if (!DecodeQuestionEvent(record, &ev)) return;
  if (ev.end) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->q.id != ev.id) continue;
      queue_.erase(it);
      break;
    }
    if (shown_ == ev.id) {
      shown_ = 0;
      if (window_ != nullptr) window_->Withdraw(ev.id);
      ShowFirst();
    }
    return;
  }
  for (const Entry& e : queue_) {
    if (e.q.id == ev.id) return;  // queued already (read from the listing)
  }
  // The record names the process; the listing adds what the filter found
  // about it (user, parent, executable).
  QuestionLine line;
  std::optional<std::string> listing = client_ != nullptr ? client_->readQuestions() : std::nullopt;
  std::optional<QuestionLine> found =
      listing ? FindQuestionLine(*listing, ev.id) : std::optional<QuestionLine>();
  if (found) {
    line = *found;
  } else {
    // Answered or timed out already, or the listing cannot be read: what
    // the record says.
    line.id = ev.id;
    line.pid = ev.conn.pid;
    line.command = std::string(ev.conn.name);
    line.outgoing = ev.conn.direction == Direction::kOutgoing;
    line.protocol = ev.protocol == 17 ? "udp" : "tcp";
    line.address = ev.conn.remote.AddressText();
    line.port = ev.conn.remote.port;
    line.seconds = ev.seconds;
    line.default_blocked = ev.conn.blocked;
  }
  Enqueue(line);
  if (shown_ == 0) ShowFirst();
}

void QuestionAsker::Refresh() {
  std::optional<std::string> listing = client_ != nullptr ? client_->readQuestions() : std::nullopt;
  if (!listing) return;
  // Whole lines only: one cut short at the end of the reply is left for
  // the next refresh.
  listing->resize(listing->rfind('\n') + 1);
  for (const QuestionLine& line : ParseQuestionListing(*listing)) {
    bool known = false;
    for (const Entry& e : queue_) known = known || e.q.id == line.id;
    if (!known) Enqueue(line);
  }
  if (shown_ == 0) ShowFirst();
}

void QuestionAsker::Enqueue(const QuestionLine& line) {
  Entry e;
  e.line = line;
  e.user = UserNameOfUid(line.uid);
  e.q = QuestionText(line, e.user, HostNameOf(line, &e.awaiting));
  queue_.push_back(std::move(e));
}

std::string QuestionAsker::HostNameOf(const QuestionLine& line, std::string* awaiting) {
  if (host_names_ == nullptr || !KestruneNotifier::resolvingHostnames()) return "";
  // The notifier's own connections are its lookups' DNS queries (or, held,
  // they would be): looking up their server would ask again, without end.
  if (line.pid == getpid()) return "";
  Endpoint ep;
  if (!Endpoint::FromText(line.address, line.port, &ep) || IsAddressWithoutName(ep)) return "";

  sockaddr_storage ss{};
  socklen_t salen;
  if (ep.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    memcpy(&sin->sin_addr, ep.addr, 4);
    salen = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ep.port);
    memcpy(&sin6->sin6_addr, ep.addr, 16);
    salen = sizeof(sockaddr_in6);
  }
  std::string key = HostNameKey(ep);
  std::weak_ptr<Link> weak = link_;
  // On the pool's thread, under its lock: only handed on to the main loop.
  auto done = [weak, key](const std::optional<std::string>& name) {
    std::shared_ptr<Link> link = weak.lock();
    if (link == nullptr || !link->post) return;
    link->post([weak, key, name] {
      std::shared_ptr<Link> l = weak.lock();
      if (l != nullptr && l->asker != nullptr) l->asker->HostNameArrived(key, name);
    });
  };
  std::optional<std::string> kept;
  if (host_names_->Lookup(key, reinterpret_cast<const sockaddr*>(&ss), salen, &kept, done)) {
    return kept ? ShownHostName(*kept).value_or("") : "";
  }
  *awaiting = key;
  return "";
}

void QuestionAsker::HostNameArrived(const std::string& key,
                                    const std::optional<std::string>& name) {
  std::optional<std::string> shown = name ? ShownHostName(*name) : std::nullopt;
  // Only questions still queued get it: one answered or withdrawn meanwhile
  // is gone, and its window with it.
  for (Entry& e : queue_) {
    if (e.awaiting != key) continue;
    e.awaiting.clear();
    if (!shown) continue;  // failed, or not fit to show: the address stays
    e.q = QuestionText(e.line, e.user, *shown);
    if (e.q.id == shown_ && window_ != nullptr) window_->Update(e.q);
  }
}

void QuestionAsker::ShowFirst() {
  if (queue_.empty() || window_ == nullptr) return;
  const ConnectionQuestion& q = queue_.front().q;
  shown_ = q.id;
  uint32_t id = q.id;
  window_->Ask(q, queue_.size() - 1, [this, id](const std::string& verdict, const std::string& duration) {
    Answered(id, verdict, duration);
  });
}

void QuestionAsker::Answered(uint32_t id, const std::string& verdict,
                             const std::string& duration) {
  AnswerVerdict v;
  AnswerDuration d;
  if (client_ != nullptr && ParseAnswerVerdict(verdict, &v) && ParseAnswerDuration(duration, &d)) {
    int err = client_->answerQuestion(id, v, d);
    if (err == EPERM) {
      // Still waiting in the filter: asked again, for an answer this user
      // may give.
      NSLog("KestruneNotify: the answer to question %u needs the administrator's right", id);
      if (shown_ == id) {
        shown_ = 0;
        ShowFirst();
      }
      return;
    } else if (err != 0 && err != ENOENT) {
      NSLog("KestruneNotify: the answer to question %u was not taken: %s", id, strerror(err));
    } else if (err == 0 && d == AnswerDuration::kAlways && persist_for_good_) {
      persist_for_good_();
    }
  }
  // The end record takes it out of the queue too; the window moves on now.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->q.id != id) continue;
    queue_.erase(it);
    break;
  }
  if (shown_ == id) {
    shown_ = 0;
    ShowFirst();
  }
}

}  // namespace kestrune
