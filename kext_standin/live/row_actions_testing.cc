/*
 * Forks a process that performs one network act and steps it through that act over a pair of
 * pipes. The test's side, RowProcess, execs the probe with the pipe descriptors as arguments; the
 * child's side, ActOutRow, hands over to RowActor. The values on the result pipe carry no tags, so
 * Ready, Go, Errno and Got have to be called in that order to match a 2-byte port, the go byte, a
 * 4-byte errno and, for some rows, a final byte. The child then pauses with its sockets open until
 * the destructor kills it.
 */
#include "kext_standin/live/row_actions_testing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "kext_standin/live/named_probe_testing.h"
#include "kext_standin/live/raw_packet_testing.h"

namespace kestrune {

// kUdpReply is not listed, because the row's process sends first there. kTcpEarlierIn is in this
// set and in RowEarlier's.
bool RowIncoming(RowOp op) {
  return op == RowOp::kTcpIn || op == RowOp::kTcpInData || op == RowOp::kUdpIn || op == RowOp::kPingIn || op == RowOp::kUdpInExt ||
         op == RowOp::kTcpInExt || op == RowOp::kTcpEarlierIn;
}
bool RowEarlier(RowOp op) { return op == RowOp::kUdpEarlier || op == RowOp::kTcpEarlier || op == RowOp::kTcpEarlierIn; }
bool RowPing(RowOp op) { return op == RowOp::kPing || op == RowOp::kPingConnect || op == RowOp::kPingIn; }
bool RowTcp(RowOp op) {
  return op == RowOp::kTcp || op == RowOp::kMptcp || op == RowOp::kTcpIn || op == RowOp::kTcpInData || op == RowOp::kTcpInExt || op == RowOp::kTcpEarlier ||
         op == RowOp::kTcpEarlierIn;
}

const char* RowOpName(RowOp op) {
  switch (op) {
    case RowOp::kTcp: return "tcp connect";
    case RowOp::kUdpConnect: return "udp connect";
    case RowOp::kUdpSend: return "udp send";
    case RowOp::kUdpSendClosed: return "udp sends from sockets closed at once";
    case RowOp::kPing: return "ping";
    case RowOp::kPingConnect: return "ping connected";
    case RowOp::kMptcp: return "mptcp connect";
    case RowOp::kTcpIn: return "tcp incoming";
    case RowOp::kTcpInData: return "tcp incoming with data";
    case RowOp::kUdpIn: return "udp incoming";
    case RowOp::kPingIn: return "echo reply unasked";
    case RowOp::kUdpInExt: return "udp incoming behind extension headers";
    case RowOp::kTcpInExt: return "tcp incoming behind extension headers";
    case RowOp::kUdpReply: return "udp answer to its send";
    case RowOp::kUdpEarlier: return "udp connected before the start";
    case RowOp::kTcpEarlier: return "tcp connected before the start";
    case RowOp::kTcpEarlierIn: return "tcp accepted before the start";
  }
  // Reached for a value outside the enum, which a cast from int can make.
  return "?";
}

bool ToSockaddr(const char* text, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  memset(ss, 0, sizeof *ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, text, &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    *len = sizeof *s4;
    return true;
  }
  if (inet_pton(AF_INET6, text, &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    *len = sizeof *s6;
    return true;
  }
  return false;
}

// The address a connect or send to `text` reaches: the unspecified ones go
// to loopback (the kernel routes them there), an IPv4 one carried in IPv6 is
// IPv4.
std::string ReachedAddress(const char* text) {
  std::string t = text;
  if (t == "0.0.0.0" || t == "::ffff:0.0.0.0") return "127.0.0.1";
  if (t == "::") return "::1";
  if (t.rfind("::ffff:", 0) == 0) return t.substr(7);
  return t;
}

// A colon is in every IPv6 text form and in no dotted IPv4 one. An IPv4 address carried in IPv6
// counts as IPv6 here.
bool IsIpv6Text(const char* text) { return strchr(text, ':') != nullptr; }

int PingProtocol(bool v6) { return v6 ? static_cast<int>(IPPROTO_ICMPV6) : IPPROTO_ICMP; }

// Waits for `fd` to be readable for up to `ms`.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or error on `fd` also makes poll return 1, so true means that a read will not block,
  // not that there is data. A timeout (0) and a failed poll (-1) both give false.
  return poll(&p, 1, ms) == 1;
}

// Waits for one byte on `fd` for up to `ms`; false on timeout or end.
bool ReadByteWithin(int fd, int ms, char* out) {
  return WaitReadable(fd, ms) && read(fd, out, 1) == 1;
}

namespace {

// The child's side of the exchange. Act leaves the sockets that matter open when it returns, so
// that they live on while ActOutRow pauses.
class RowActor {
 public:
  // `addr` is kept as a pointer, so its text must outlive the actor.
  RowActor(RowOp op, const char* addr, uint16_t port, int go_fd, int res_fd)
      : row_{op, addr, port}, go_{go_fd}, res_{res_fd} {}

  void Answer(const void* v, size_t n) {
    // A failed or short write ends the process here, so callers need not check. The values are at
    // most 4 bytes, which a pipe takes whole.
    if (write(res_, v, n) != static_cast<ssize_t>(n)) _exit(3);
  }
  // Until told to act (an earlier row's process waits for the whole table
  // up to its row); the test kills it in any case.
  void Wait() {
    char c;
    // 300000 ms is five minutes. The end of the go pipe fails the read too, so a child whose test
    // is gone exits here instead of waiting on.
    if (!ReadByteWithin(go_, 300000, &c)) _exit(3);
  }

  // Cases share one pattern: answer the port, wait for the go byte, act, answer the errno, and for
  // some rows answer one more byte. Returns 0 once that is complete and 3 when the setup failed.
  int Act(uint16_t local_port) {
    const auto& row = row_;
    sockaddr_storage remote;
    socklen_t rlen = 0;
    ToSockaddr(row.addr, row.port, &remote, &rlen);
    bool v6 = IsIpv6Text(row.addr);
    int err = 0;
    uint16_t ready = 0;
    switch (row.op) {
      case RowOp::kTcp: {
        Answer(&ready, sizeof ready);
        Wait();
        // Made only after the go byte, unlike the sockets of the earlier rows. Non-blocking, so
        // that Connect can limit its wait.
        int fd = socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        err = Connect(fd, remote, rlen);
        Answer(&err, sizeof err);
        return 0;
      }
      case RowOp::kUdpSendClosed: {
        Answer(&ready, sizeof ready);
        Wait();
        for (int i = 0; i < 20; ++i) {
          int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          // `err` keeps the first failure of the twenty; later ones do not overwrite it. errno is
          // read before close can change it.
          if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), rlen) != 1 && err == 0) {
            err = errno;
          }
          close(fd);
        }
        Answer(&err, sizeof err);
        return 0;
      }
      case RowOp::kMptcp: {
        Answer(&ready, sizeof ready);
        Wait();
        int fd = socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 262);
        // A kernel that refuses this kind of socket is reported as the row's errno, not as a
        // failed setup.
        err = fd < 0 ? errno : Connect(fd, remote, rlen);
        if (err == 0 && send(fd, "x", 1, 0) != 1) err = errno;
        Answer(&err, sizeof err);
        return 0;
      }
      case RowOp::kUdpConnect:
      case RowOp::kUdpSend: {
        Answer(&ready, sizeof ready);
        Wait();
        int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (row.op == RowOp::kUdpConnect) {
          // Connecting a UDP socket sends no packet, so a refusal can show at the connect or at
          // the send. Whichever fails first is the answer.
          if (connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) err = errno;
          if (err == 0 && send(fd, "x", 1, 0) != 1) err = errno;
        } else if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), rlen) != 1) {
          err = errno;
        }
        Answer(&err, sizeof err);
        return 0;
      }
      case RowOp::kPing:
      case RowOp::kPingConnect: {
        Answer(&ready, sizeof ready);
        Wait();
        int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                        PingProtocol(v6));
        std::vector<uint8_t> echo = EchoMessage(v6, false, 0);
        if (fd < 0) {
          err = errno;
        } else if (row.op == RowOp::kPingConnect) {
          if (connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) err = errno;
          if (err == 0 && send(fd, echo.data(), echo.size(), 0) < 0) err = errno;
        } else if (sendto(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                          rlen) < 0) {
          err = errno;
        }
        Answer(&err, sizeof err);
        // After a failed send this is 0 at once, without the 400 ms wait. The byte is written in
        // either case, so Got has something to read.
        char got = err == 0 && WaitReadable(fd, kRowArriveMs);
        Answer(&got, 1);
        return 0;
      }
      case RowOp::kPingIn: {
        sockaddr_storage local;
        socklen_t llen;
        // Port 0 lets the kernel pick. For a ping socket the port field holds the echo identifier,
        // which getsockname reads back and Serve reports; `local_port` is not used by this row.
        ToSockaddr(v6 ? "::1" : "127.0.0.1", 0, &local, &llen);
        int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                        PingProtocol(v6));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) return 3;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
        ready = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        return Serve(fd, ready);
      }
      case RowOp::kTcpInData: {
        int l = Server(v6 ? "::1" : "127.0.0.1", local_port, SOCK_STREAM);
        if (l < 0) return 3;
        Answer(&local_port, sizeof local_port);
        Wait();
        // `err` is still 0: a server has no act of its own that could fail, but the test expects
        // the value in this place.
        Answer(&err, sizeof err);
        char b;
        if (WaitReadable(l, kRowArriveMs)) {
          int c = accept(l, nullptr, nullptr);
          if (c >= 0 && ReadByteWithin(c, kRowArriveMs, &b) && write(c, &b, 1) == 1) {
          }
        }
        // Says that the exchange is over, whether or not a connection came. Whether the byte was
        // echoed shows at the client's end.
        char done = 1;
        Answer(&done, 1);
        return 0;
      }
      case RowOp::kTcpIn:
      case RowOp::kUdpIn:
      case RowOp::kUdpInExt:
      case RowOp::kTcpInExt: {
        // A server on the loopback of the row's family at local_port (on
        // every IPv6 address, so that IPv4 carried in IPv6 reaches it too).
        int fd = Server(v6 ? "::" : "127.0.0.1", local_port,
                        RowTcp(row.op) ? SOCK_STREAM : SOCK_DGRAM);
        if (fd < 0) return 3;
        return Serve(fd, local_port);
      }
      case RowOp::kUdpReply: {
        sockaddr_storage local;
        socklen_t llen;
        ToSockaddr(v6 ? "::1" : "127.0.0.1", local_port, &local, &llen);
        int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Bound before the port is answered, so the datagram leaves from the port the test was
        // told and the answer can come back to it.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) return 3;
        Answer(&local_port, sizeof local_port);
        Wait();
        if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), rlen) != 1) err = errno;
        Answer(&err, sizeof err);
        // 400 + 200 = 600 ms, since the wait starts at the send and spans the way out as well as
        // the answer's way back.
        char got = WaitReadable(fd, kRowArriveMs + 200);
        Answer(&got, 1);
        return 0;
      }
      case RowOp::kUdpEarlier:
      case RowOp::kTcpEarlier: {
        // Connected now, before the engine starts; it sends when told.
        ToSockaddr(ReachedAddress(row.addr).c_str(), row.port, &remote, &rlen);
        bool tcp = row.op == RowOp::kTcpEarlier;
        int fd = socket(remote.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        // A blocking connect. For TCP a listener must already be there when this process starts,
        // or Ready fails.
        if (connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) return 3;
        Answer(&ready, sizeof ready);
        Wait();
        if (send(fd, "x", 1, 0) != 1) err = errno;
        Answer(&err, sizeof err);
        return 0;
      }
      case RowOp::kTcpEarlierIn: {
        // A connection accepted now, before the engine starts; it waits for a
        // byte when told.
        int l = Server(v6 ? "::1" : "127.0.0.1", local_port, SOCK_STREAM);
        if (l < 0) return 3;
        // Answered before the accept, because the test can connect only once it knows the listener
        // is up. Ready therefore does not mean accepted: the test has to connect between Ready and
        // Go, and accept blocks until it does.
        Answer(&local_port, sizeof local_port);
        int c = accept(l, nullptr, nullptr);
        if (c < 0) return 3;
        Wait();
        Answer(&err, sizeof err);
        char got = WaitReadable(c, kRowArriveMs);
        Answer(&got, 1);
        return 0;
      }
    }
    return 3;
  }

  // Reports `port` ready, and then whether anything arrived at `fd`.
  int Serve(int fd, uint16_t port) {
    Answer(&port, sizeof port);
    Wait();
    int err = 0;
    Answer(&err, sizeof err);
    // On a listener, readable means that a finished handshake waits to be accepted, so a dropped
    // SYN leaves it quiet. On a datagram or ping socket it means a message arrived. Nothing is
    // read or accepted.
    char got = WaitReadable(fd, kRowArriveMs);
    Answer(&got, 1);
    return 0;
  }

  // A socket of `type` bound to `addr` at `port`, listening when a stream;
  // -1 on failure.
  static int Server(const char* addr, uint16_t port, int type) {
    sockaddr_storage local;
    socklen_t llen;
    ToSockaddr(addr, port, &local, &llen);
    int fd = socket(local.ss_family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    // Has to precede bind. It lets the port be bound again while old connections to it are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) return -1;
    if (type == SOCK_STREAM && listen(fd, 8) != 0) return -1;
    return fd;
  }

  // Returns the errno as its value, 0 when connected. The wait of at most 1 s stays within the 5 s
  // that RowProcess::Errno allows.
  static int Connect(int fd, const sockaddr_storage& to, socklen_t len) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) != 1) return ETIMEDOUT;  // a dropped SYN
    int err = 0;
    socklen_t elen = sizeof err;
    // Writable means only that the attempt ended. SO_ERROR tells how: 0 when connected,
    // ECONNREFUSED when it was reset.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    return err;
  }

 private:
  struct {
    RowOp op;
    const char* addr;
    uint16_t port;
  } row_;
  int go_, res_;
};

}  // namespace

int ActOutRow(RowOp op, const char* addr, uint16_t port, uint16_t local_port, int go_fd,
              int res_fd) {
  RowActor actor(op, addr, port, go_fd, res_fd);
  // Returning lets the process end, which closes the result pipe, so the test's pending read fails
  // at once instead of running into its timeout.
  if (int rc = actor.Act(local_port); rc != 0) return rc;
  // Its sockets stay open until the row is over, as an application's
  // would: what is judged is the verdict, not a race with the owner search.
  for (;;) pause();
}

bool BecomeNobody() {
  // The order matters: after setuid the process no longer has the privilege to change its groups.
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// When the probe is not found or a pipe fails, `pid_` stays -1 and Ready returns false; the
// constructor itself reports nothing.
RowProcess::RowProcess(const std::string& name, RowOp op, const char* addr, uint16_t port,
                       uint16_t local_port, std::function<bool()> before_exec) {
  const std::string probe = NamedProbe(name);
  if (probe.empty() || pipe(go_) != 0 || pipe(res_) != 0) return;
  // The descriptors go as decimal text, which works because pipe() leaves them open across exec
  // under the same numbers. The op goes as its enum value.
  std::vector<std::string> args = {name,
                                   "row",
                                   std::to_string(static_cast<int>(op)),
                                   addr,
                                   std::to_string(port),
                                   std::to_string(local_port),
                                   std::to_string(go_[0]),
                                   std::to_string(res_[1])};
  std::vector<char*> argv;
  // These point into the strings of `args`, which must stay unchanged until the exec.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Only its own sockets: one inherited from the test (a listener of
    // another row, say) would make it a holder of that one too.
    for (int fd = 3; fd < 1024; ++fd) {
      // This also closes the test's ends of both pipes; holding the go pipe's write end itself,
      // the child would never see that pipe end. `before_exec` runs afterwards, so it has to open
      // whatever it needs.
      if (fd != go_[0] && fd != res_[1]) close(fd);
    }
    if (before_exec && !before_exec()) _exit(3);
    execv(probe.c_str(), argv.data());
    // _exit, not exit, so that the child neither runs the test's exit handlers nor flushes its
    // copy of buffered output.
    _exit(3);
  }
  close(go_[0]);
  // Without this the test would hold a write end itself, and a child that died would show as a 5 s
  // timeout instead of an end of file.
  close(res_[1]);
  go_[0] = res_[1] = -1;
}

RowProcess::~RowProcess() {
  // The check is essential: kill with -1 would signal every process this one may signal. SIGKILL,
  // then waitpid, so that no zombie stays behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Also covers a constructor that stopped early, for instance with the first pipe made and the
  // second not. Ends already closed are -1.
  for (int fd : {go_[0], go_[1], res_[0], res_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool RowProcess::Ready(uint16_t* port) { return pid_ > 0 && ReadValueWithin(res_[0], 5000, port); }

bool RowProcess::Go() { return write(go_[1], "g", 1) == 1; }

// True means that the value arrived, not that the act succeeded; that is for `*err` to say.
bool RowProcess::Errno(int* err) { return ReadValueWithin(res_[0], 5000, err); }

// Only for rows that answer a final byte. For the others the child stays alive and silent, so this
// returns false after the full 5 s.
bool RowProcess::Got(bool* got) {
  char c;
  if (!ReadByteWithin(res_[0], 5000, &c)) return false;
  *got = c == 1;
  return true;
}

}  // namespace kestrune
