// The helper tool's server loop. The log lines, their levels, the timeouts
// and the codes are the channel's contract with its operators and clients.
// Fatal paths set errno to a Darwin number before they log, because "%m" in
// the helper log client reads errno in that numbering.
//
// Connections are served side by side: one that sends nothing, one whose
// user sits at an authentication dialog, or a hundred of one user, hold up
// nobody else. The main thread accepts, counts what each uid holds open,
// and shuts down what outlives the watchdog; each admitted connection has a
// thread of its own, which reads the request by its own deadline, waits for
// the authority's answer without blocking anyone else, and runs the command
// under the one lock that keeps procedures from running side by side.

#include "helper_channel/ph_server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "helper_channel/ph_assert.h"
#include "platform/base/darwin_errno.h"

namespace kestrune {
namespace {

int LastError() { return DarwinErrnoFromHost(errno); }

using Clock = std::chrono::steady_clock;

struct Resolved {
  LaunchService* launch;
  Authorization* authorization;
  RightsAuthority* rights;
  PropertyListService* plist;
};

Resolved Resolve(const PHServerServices& s) {
  return Resolved{s.launch != nullptr ? s.launch : DefaultLaunchService(),
                  s.authorization != nullptr ? s.authorization : DefaultAuthorization(),
                  s.rights != nullptr ? s.rights : DefaultRightsAuthority(),
                  s.plist != nullptr ? s.plist : DefaultPropertyListService()};
}

// Procedures write the same few files and were written for one caller at a
// time: they never run side by side. Each is quick (a file, a signal), so a
// request waits here for another's command only, never for its client.
std::mutex g_procedure_mu;

// Asks `rights` whether the authorization's subject holds `right` and waits
// for the answer until `deadline`: its status, or nothing when the deadline
// came first (the question is withdrawn then).
std::optional<OSStatus> AskForRight(RightsAuthority* rights, AuthorizationRef auth, const char* right,
                                    PHDeadline deadline) {
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<OSStatus> status;
  };
  // Shared with the callback, which may still run after a withdrawn wait.
  auto answer = std::make_shared<Answer>();
  RightsAuthority::Ticket ticket = rights->AuthorizationCopyRightsAsync(
      AuthorizationSubjectOf(auth), right, kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed,
      [answer](OSStatus status) {
        std::lock_guard<std::mutex> lock(answer->mu);
        answer->status = status;
        answer->cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(answer->mu);
  auto answered = [&] { return answer->status.has_value(); };
  if (deadline == kPHNoDeadline) {
    answer->cv.wait(lock, answered);
  } else if (!answer->cv.wait_until(lock, deadline, answered)) {
    lock.unlock();
    rights->CancelAsync(ticket);
    return std::nullopt;
  }
  return answer->status;
}

// A positive value of the environment variable `name` below `limit`, else
// `limit`.
long ShortenedByTest(const char* name, long limit) {
  const char* v = getenv(name);
  if (v == nullptr) return limit;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return end != v && *end == '\0' && n > 0 && n < limit ? n : limit;
}

void WaitForDebugger(aslclient asl, aslmsg msg) {
  const char* v = getenv("PHWaitForDebugger");
  if (v != nullptr && atoi(v) != 0) {
    asl_log(asl, msg, ASL_LEVEL_DEBUG, "Waiting for debugger");
    pause();
  }
}

// Returns the listening descriptor, or -1 with *fatal set to the message to
// log (errno holding its Darwin number).
int CheckInWithLaunchd(LaunchService* launch, aslclient asl, aslmsg msg, const char** fatal) {
  int fd = -1;
  launch_data_t request = launch_data_new_string(kLAUNCH_KEY_CHECKIN);
  launch_data_t reply = nullptr;
  if (request == nullptr) {
    errno = LastError();
    *fatal = "Could not create checkin request: %m";
    return -1;
  }
  reply = launch->launch_msg(request);
  if (reply == nullptr) {
    errno = LastError();
    launch_data_free(request);
    *fatal = "Error checking in: %m";
    return -1;
  }
  do {
    if (launch_data_get_type(reply) == LAUNCH_DATA_ERRNO) {
      errno = DarwinErrnoFromHost(launch_data_get_errno(reply));
      *fatal = "Checkin failed: %m";
      break;
    }
    launch_data_t sockets = launch_data_get_type(reply) == LAUNCH_DATA_DICTIONARY
                                ? launch_data_dict_lookup(reply, kLAUNCH_JOBKEY_SOCKETS)
                                : (errno = EINVAL, nullptr);
    if (sockets == nullptr) {
      errno = LastError();
      *fatal = "Could not get socket dictionary from checkin response: %m";
      break;
    }
    if (launch_data_get_type(sockets) != LAUNCH_DATA_DICTIONARY) {
      *fatal = "Could not get socket dictionary from checkin response: Type mismatch";
      break;
    }
    if (launch_data_dict_get_count(sockets) > 1) {
      asl_log(asl, msg, ASL_LEVEL_WARNING, "Some sockets in dictionary will be ignored");
    }
    launch_data_t fds = launch_data_dict_lookup(sockets, kLaunchMasterSocketKey);
    if (fds == nullptr) {
      errno = LastError();
      *fatal = "Could not get file descriptor array: %m";
      break;
    }
    if (launch_data_get_type(fds) != LAUNCH_DATA_ARRAY) {
      *fatal = "Could not get file descriptor array: Type mismatch";
      break;
    }
    if (launch_data_array_get_count(fds) > 1) {
      asl_log(asl, msg, ASL_LEVEL_WARNING, "Some sockets in array will be ignored");
    }
    launch_data_t first = launch_data_array_get_index(fds, 0);
    if (first == nullptr) {
      errno = LastError();
      *fatal = "Could not get file descriptor array entry: %m";
      break;
    }
    if (launch_data_get_type(first) != LAUNCH_DATA_FD) {
      *fatal = "Could not get file descriptor array entry: Type mismatch";
      break;
    }
    fd = launch_data_get_fd(first);
    PH_ASSERT(fd >= 0);
  } while (false);
  // Freeing may touch errno; the message to log must keep its number.
  int saved = errno;
  launch_data_free(reply);
  launch_data_free(request);
  errno = saved;
  return fd;
}

// Sends the descriptors the response lists, in order. 0 or the first error.
int SendDescriptors(int fd, const PlistRef& list) {
  if (!list->is_array()) return darwin::kEINVAL;
  for (const PlistRef& entry : list->array()) {
    int32_t v;
    if (entry->type() != Plist::Type::kInteger || !entry->GetSInt32(&v)) return darwin::kEINVAL;
    int err = PHWriteDescriptor(fd, v);
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace

int SetNonBlocking(int fd, bool nonBlocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return LastError();
  if (((flags & O_NONBLOCK) != 0) == nonBlocking) return 0;
  if (fcntl(fd, F_SETFL, flags ^ O_NONBLOCK) < 0) return LastError();
  return 0;
}

int PHHandleConnection(int fd, const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                       const PHServerServices& services, aslclient asl, aslmsg aslMsg) {
  return PHHandleConnection(fd, commands, commandProcs, services, asl, aslMsg,
                            std::chrono::steady_clock::now() + std::chrono::seconds(kPHRequestTimeoutSeconds));
}

int PHHandleConnection(int fd, const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                       const PHServerServices& services, aslclient asl, aslmsg aslMsg,
                       PHDeadline requestDeadline, PHDeadline watchdogDeadline) {
  Resolved svc = Resolve(services);
  AuthorizationExternalForm form;
  // Both reads share one deadline: a client that sends nothing, or a byte
  // now and then, must not hold a connection slot of its user's for the
  // watchdog's 65 seconds.
  int err = PHReadBefore(fd, form.bytes, sizeof(form.bytes), requestDeadline);
  if (err != 0) return err;
  AuthorizationRef auth = nullptr;
  // The authorization speaks for the peer the kernel names for this socket,
  // whatever the 32 bytes claim.
  OSStatus status = svc.authorization->AuthorizationCreateFromExternalForm(&form, fd, &auth);
  if (status != 0) return PHErrnoFromStatus(status);

  PlistRef request;
  err = PHReadDictionaryBefore(fd, &request, requestDeadline, svc.plist);
  if (err == 0) {
    PlistRef response = Plist::NewDictionary();
    size_t index = 0;
    OSStatus commandStatus = FindCommand(request, commands, &index);
    bool answered = true;
    if (commandStatus == 0 && commands[index].rightName != nullptr) {
      // The authority may wait for a person at an agent's dialog; only this
      // connection waits with it, and no longer than its watchdog.
      std::optional<OSStatus> granted =
          AskForRight(svc.rights, auth, commands[index].rightName, watchdogDeadline);
      answered = granted.has_value();
      commandStatus = granted.value_or(errAuthorizationCanceled);
    }
    if (!answered) {
      err = darwin::kETIMEDOUT;
    } else if (commandStatus == 0) {
      {
        std::lock_guard<std::mutex> lock(g_procedure_mu);
        commandStatus = commandProcs[index](auth, commands[index].commandData, request, response, asl, aslMsg);
      }
      if (commandStatus == 0) {
        asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "Command callback succeeded");
      } else {
        asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "Command callback failed: %ld", static_cast<long>(commandStatus));
      }
    }
    if (response->Get(kPHResponseErrorKey) == nullptr) {
      response->Set(kPHResponseErrorKey, Plist::NewInteger(commandStatus));
    }
    if (answered) err = PHWriteDictionary(response, fd, svc.plist);
    PlistRef list = response->Get(kPHResponseDescriptorsKey);
    if (answered && err == 0 && list != nullptr) err = SendDescriptors(fd, list);
    // The response's descriptors were the procedure's; they are closed
    // whether or not they reached the client.
    if (list != nullptr && list->is_array()) PHCloseDescriptorArray(list);
  }
  svc.authorization->AuthorizationFree(auth, kAuthorizationFlagDefaults);
  return err;
}

namespace {

// The connections being served and what each uid holds open. The main thread
// admits and reaps; each connection's thread closes its socket and says it is
// done. Guarded by mu_.
class Connections {
 public:
  struct Admission {
    bool admitted = false;
    int held = 0;  // what the uid holds (per-uid refusal) or -1 (all full)
  };

  ~Connections() {
    if (wake_ >= 0) close(wake_);
  }
  // Makes the counter; false with errno set when it cannot be made.
  bool OpenWake() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_ >= 0;
  }
  // Readable when a connection is done: the main loop watches it.
  int wake_fd() const { return wake_; }

  // Takes `fd` of `uid` if the bounds allow; *id names it then.
  Admission Admit(int fd, uid_t uid, Clock::time_point watchdog, uint64_t* id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = per_uid_.find(uid);
    Admission a;
    a.held = it != per_uid_.end() ? it->second : 0;
    if (a.held >= kPHMaxConnectionsPerUid) return a;
    // Everyone else together leaves root's share free.
    int others_limit = kPHMaxConnections - kPHMaxConnectionsPerUid;
    if (static_cast<int>(open_.size()) >= kPHMaxConnections || (uid != 0 && others_ >= others_limit)) {
      a.held = -1;
      return a;
    }
    ++per_uid_[uid];
    if (uid != 0) ++others_;
    *id = next_id_++;
    open_[*id] = Open{fd, uid, watchdog, false, false, {}};
    a.admitted = true;
    return a;
  }
  void Start(uint64_t id, std::thread thread) {
    std::lock_guard<std::mutex> lock(mu_);
    open_[id].thread = std::move(thread);
  }

  // Closes and forgets a connection whose thread could not be started.
  void Abandon(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    close(it->second.fd);
    if (--per_uid_[it->second.uid] == 0) per_uid_.erase(it->second.uid);
    if (it->second.uid != 0) --others_;
    open_.erase(it);
  }

  // The connection's thread: closes its socket (here, under the lock, so that
  // the watchdog never shuts down a number that now names another socket).
  // Returns whether the watchdog had cut it.
  bool Close(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    Open& o = open_[id];
    int rc = close(o.fd);
    PH_ASSERT(rc == 0);
    o.fd = -1;
    return o.cut;
  }
  // The connection's thread, last: its slot is free from now on.
  void Done(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Open& o = open_[id];
      o.done = true;
      --per_uid_[o.uid];
      if (per_uid_[o.uid] == 0) per_uid_.erase(o.uid);
      if (o.uid != 0) --others_;
    }
    uint64_t one = 1;
    ssize_t n = write(wake_, &one, sizeof one);
    (void)n;  // a counter that is already set wakes the loop as well
  }

  // Joins the threads of the connections that are done and forgets them.
  void Reap() {
    uint64_t count;
    ssize_t n = read(wake_, &count, sizeof count);
    (void)n;
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = open_.begin(); it != open_.end();) {
        if (it->second.done) {
          done.push_back(std::move(it->second.thread));
          it = open_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (std::thread& t : done) t.join();
  }

  // Shuts down every connection whose watchdog has passed (each once), so
  // that its thread's transfers end; returns how many, and the time until
  // the next watchdog in *next (Clock::time_point::max() for none).
  int CutOverdue(Clock::time_point now, Clock::time_point* next) {
    std::lock_guard<std::mutex> lock(mu_);
    int cut = 0;
    *next = Clock::time_point::max();
    for (auto& [id, o] : open_) {
      if (o.cut || o.done) continue;
      if (now >= o.watchdog) {
        o.cut = true;
        if (o.fd >= 0) shutdown(o.fd, SHUT_RDWR);
        ++cut;
      } else if (o.watchdog < *next) {
        *next = o.watchdog;
      }
    }
    return cut;
  }
  // Cuts every connection and waits for all of them (a fatal error).
  void CutAllAndWait() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (open_.empty()) return;
        for (auto& [id, o] : open_) {
          if (o.fd >= 0 && !o.cut) shutdown(o.fd, SHUT_RDWR);
          o.cut = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Reap();
    }
  }

  bool empty() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_.empty();
  }

 private:
  struct Open {
    int fd;
    uid_t uid;
    Clock::time_point watchdog;
    bool cut;
    bool done;
    std::thread thread;
  };
  int wake_ = -1;
  std::mutex mu_;
  std::map<uint64_t, Open> open_;
  std::map<uid_t, int> per_uid_;
  int others_ = 0;  // open connections of uids other than 0
  uint64_t next_id_ = 1;
};

// A line that a flood could repeat for every connection is written at most
// once a second, with the number of those left out since.
class OncePerSecond {
 public:
  // Whether to log now; *skipped is how many were left out before this one.
  bool Due(Clock::time_point now, uint64_t* skipped) {
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++skipped_;
      return false;
    }
    logged_ = true;
    last_ = now;
    *skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_{};
  uint64_t skipped_ = 0;
};

// "Request failed: ..." with what the failure code means: an error number's
// text as "%m" gives it, a status by its meaning (never "Unknown error").
void LogRequestFailed(aslclient asl, aslmsg msg, int failure) {
  if (failure >= 1 && failure <= darwin::kELAST) {
    errno = failure;
    asl_log(asl, msg, ASL_LEVEL_ERR, "Request failed: %m");
  } else {
    asl_log(asl, msg, ASL_LEVEL_ERR, "Request failed: %s", PHDescribeFailure(failure).c_str());
  }
}

}  // namespace

int PHHelperToolMain(const PHCommandEntry* commands, const PHCommandHandler* commandProcs) {
  return PHHelperToolMain(commands, commandProcs, PHServerServices{});
}

int PHHelperToolMain(const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                     const PHServerServices& services) {
  PH_ASSERT(commands != nullptr);
  PH_ASSERT(commands[0].commandName != nullptr);
  PH_ASSERT(commandProcs != nullptr);
  size_t procs = 0;
  while (commandProcs[procs] != nullptr) ++procs;
  PH_ASSERT(PHCommandCount(commands) == procs);  // CommandArraySizeMatchesCommandProcArraySize

  std::unique_ptr<ASLClient> own_log;
  aslclient asl = services.log;
  if (asl == nullptr) {
    own_log = asl_open(nullptr, "HelperTools", ASL_OPT_STDERR);
    asl = own_log.get();
  }
  std::unique_ptr<ASLMessage> msg = asl_new(ASL_TYPE_MSG);
  PH_ASSERT(asl != nullptr && msg != nullptr);
  Resolved svc = Resolve(services);

  asl_log(asl, msg.get(), ASL_LEVEL_INFO, "Starting up");
  WaitForDebugger(asl, msg.get());

  const char* fatal = nullptr;
  int listener = -1;
  int queue = -1;
  const int idle_ms = static_cast<int>(ShortenedByTest(kPHTestIdleTimeoutEnv, kPHIdleTimeoutSeconds * 1000L));
  const int watchdog_s = static_cast<int>(ShortenedByTest(kPHTestWatchdogEnv, kPHWatchdogSeconds));
  Connections connections;

  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    errno = LastError();
    fatal = "Could not ignore SIGPIPE: %m";
  }
  if (fatal == nullptr) listener = CheckInWithLaunchd(svc.launch, asl, msg.get(), &fatal);
  if (fatal == nullptr) {
    // epoll stands in for kqueue: a read-readiness watch on the listening
    // socket, and one on the counter that finished connections raise.
    queue = epoll_create1(EPOLL_CLOEXEC);
    if (queue < 0) {
      errno = LastError();
      fatal = "Could not create kqueue: %m";
    }
  }
  if (fatal == nullptr) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (epoll_ctl(queue, EPOLL_CTL_ADD, listener, &ev) != 0) {
      errno = LastError();
      fatal = "Could not add listening socket to kqueue: %m";
    }
  }
  if (fatal == nullptr) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (!connections.OpenWake() ||
        (ev.data.fd = connections.wake_fd(), epoll_ctl(queue, EPOLL_CTL_ADD, connections.wake_fd(), &ev) != 0)) {
      errno = LastError();
      fatal = "Could not create kqueue: %m";
    }
  }
  if (fatal == nullptr) {
    int err = SetNonBlocking(listener, true);
    if (err != 0) {
      errno = err;
      fatal = "Could not check/set socket flags: %m";
    }
  }

  auto serve = [&, commands, commandProcs](uint64_t id, int conn, PHDeadline request_deadline,
                                          PHDeadline watchdog) {
    int failure = PHStatusFromErrno(SetNonBlocking(conn, false));
    if (failure == 0) {
      failure = PHHandleConnection(conn, commands, commandProcs, services, asl, msg.get(), request_deadline,
                                   watchdog);
    }
    bool cut = connections.Close(id);
    // Cut by the main thread, or ended by its own wait for the authority.
    if (cut || (failure == darwin::kETIMEDOUT && Clock::now() >= watchdog)) {
      asl_log(asl, msg.get(), ASL_LEVEL_WARNING, "Connection closed: it was not done within %d seconds",
              watchdog_s);
    } else if (failure == darwin::kETIMEDOUT && Clock::now() >= request_deadline &&
               Clock::now() < watchdog) {
      asl_log(asl, msg.get(), ASL_LEVEL_WARNING,
              "Connection closed: its request was not complete within %d seconds", kPHRequestTimeoutSeconds);
    }
    if (failure == 0) {
      asl_log(asl, msg.get(), ASL_LEVEL_DEBUG, "Request finished");
    } else {
      LogRequestFailed(asl, msg.get(), failure);
    }
    connections.Done(id);
  };

  OncePerSecond refusals;
  Clock::time_point idle_since = Clock::now();
  while (fatal == nullptr) {
    Clock::time_point now = Clock::now();
    Clock::time_point next_watchdog;
    connections.CutOverdue(now, &next_watchdog);
    bool idle = connections.empty();
    long wait_ms;
    if (idle) {
      wait_ms = idle_ms - std::chrono::duration_cast<std::chrono::milliseconds>(now - idle_since).count();
      if (wait_ms <= 0) break;
    } else if (next_watchdog == Clock::time_point::max()) {
      wait_ms = -1;  // every open connection is cut: its end wakes the loop
    } else {
      wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next_watchdog - now).count();
      if (wait_ms < 0) wait_ms = 0;
    }
    epoll_event events[2];
    int n = epoll_wait(queue, events, 2, static_cast<int>(wait_ms));
    if (n < 0) {
      errno = LastError();
      fatal = "Unexpected error while listening for connections: %m";
      break;
    }
    bool incoming = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == connections.wake_fd()) {
        connections.Reap();
        // The idle time counts from the end of the last connection.
        if (connections.empty()) idle_since = Clock::now();
      } else {
        incoming = true;
      }
    }
    if (!incoming) continue;
    // Take what waits, a bounded number at a time, so that the watchdog and
    // the finished connections are seen to between floods.
    for (int taken = 0; taken < kPHMaxConnections; ++taken) {
      char address[128];
      socklen_t address_len = sizeof(address);
      int conn = accept4(listener, reinterpret_cast<sockaddr*>(address), &address_len, SOCK_CLOEXEC);
      if (conn < 0) {
        int host = errno;
        errno = LastError();
        if (host == EAGAIN || host == ECONNABORTED) {
          if (taken == 0) {
            asl_log(asl, msg.get(), ASL_LEVEL_INFO, "Connection disappeared before we could accept it: %m");
          }
          break;
        }
        fatal = "Unexpected error while accepting a connection: %m";
        break;
      }
      const Clock::time_point accepted = Clock::now();
      // Who the peer is, as the kernel says: its uid is what the bounds
      // count (given also for a peer that is gone already, ESRCH, whose
      // request then fails on its own).
      AuthorizationSubject peer;
      if (int err = PeerSubject(conn, &peer); err != 0 && err != ESRCH) {
        close(conn);
        errno = DarwinErrnoFromHost(err);
        asl_log(asl, msg.get(), ASL_LEVEL_ERR, "Request failed: %m");
        continue;
      }
      uint64_t id = 0;
      Connections::Admission a =
          connections.Admit(conn, peer.uid, accepted + std::chrono::seconds(watchdog_s), &id);
      if (!a.admitted) {
        close(conn);
        uint64_t skipped = 0;
        if (refusals.Due(accepted, &skipped)) {
          std::string more =
              skipped > 0 ? " (" + std::to_string(skipped) + " more refused since the last such line)" : "";
          if (a.held >= 0) {
            asl_log(asl, msg.get(), ASL_LEVEL_WARNING,
                    "Connection refused: uid %u has %d connections open, the most one user may%s",
                    static_cast<unsigned>(peer.uid), a.held, more.c_str());
          } else {
            asl_log(asl, msg.get(), ASL_LEVEL_WARNING,
                    "Connection refused: other users have the most connections open that they may%s",
                    more.c_str());
          }
        }
        continue;
      }
      asl_log(asl, msg.get(), ASL_LEVEL_DEBUG, "Request started");
      const PHDeadline request_deadline = accepted + std::chrono::seconds(kPHRequestTimeoutSeconds);
      const PHDeadline watchdog = accepted + std::chrono::seconds(watchdog_s);
      try {
        connections.Start(id, std::thread(serve, id, conn, request_deadline, watchdog));
      } catch (const std::system_error& e) {
        // No thread to be had (a limit of the system's): this connection is
        // refused, the server goes on.
        connections.Abandon(id);
        errno = DarwinErrnoFromHost(e.code().value());
        asl_log(asl, msg.get(), ASL_LEVEL_ERR, "Request failed: %m");
      }
    }
  }

  // A fatal error may leave connections open; each one ends before the
  // server does.
  connections.CutAllAndWait();
  if (fatal != nullptr) asl_log(asl, msg.get(), ASL_LEVEL_ERR, fatal, 0);
  asl_log(asl, msg.get(), ASL_LEVEL_INFO, "Shutting down");
  // The listening socket stays open: it belongs to the service manager.
  if (queue >= 0) close(queue);
  return fatal != nullptr ? 1 : 0;
}

}  // namespace kestrune
