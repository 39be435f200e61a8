// The helper tool's server loop. The log lines, their levels, the timeouts
// and the codes are the channel's contract with its operators and clients.
// Fatal paths set errno to a Darwin number before they log, because "%m" in
// the helper log client reads errno in that numbering.

#include "helper_channel/ph_server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "helper_channel/ph_assert.h"
#include "platform/base/darwin_errno.h"

namespace kestrune {
namespace {

int LastError() { return DarwinErrnoFromHost(errno); }

struct Resolved {
  LaunchService* launch;
  Authorization* authorization;
  PropertyListService* plist;
};

Resolved Resolve(const PHServerServices& s) {
  return Resolved{s.launch != nullptr ? s.launch : DefaultLaunchService(),
                  s.authorization != nullptr ? s.authorization : DefaultAuthorization(),
                  s.plist != nullptr ? s.plist : DefaultPropertyListService()};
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
                       PHDeadline requestDeadline) {
  Resolved svc = Resolve(services);
  AuthorizationExternalForm form;
  // Both reads share one deadline: the server serves one connection at a
  // time, and a client that sends nothing, or a byte now and then, must not
  // hold up everyone else for the watchdog's 65 seconds.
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
    if (commandStatus == 0 && commands[index].rightName != nullptr) {
      AuthorizationItem item{commands[index].rightName, 0, nullptr, 0};
      AuthorizationRights rights{1, &item};
      commandStatus = svc.authorization->AuthorizationCopyRights(
          auth, &rights, nullptr, kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, nullptr);
    }
    if (commandStatus == 0) {
      commandStatus = commandProcs[index](auth, commands[index].commandData, request, response, asl, aslMsg);
      if (commandStatus == 0) {
        asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "Command callback succeeded");
      } else {
        asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "Command callback failed: %ld", static_cast<long>(commandStatus));
      }
    }
    if (response->Get(kPHResponseErrorKey) == nullptr) {
      response->Set(kPHResponseErrorKey, Plist::NewInteger(commandStatus));
    }
    err = PHWriteDictionary(response, fd, svc.plist);
    PlistRef list = response->Get(kPHResponseDescriptorsKey);
    if (err == 0 && list != nullptr) err = SendDescriptors(fd, list);
    // The response's descriptors were the procedure's; they are closed
    // whether or not they reached the client.
    if (list != nullptr && list->is_array()) PHCloseDescriptorArray(list);
  }
  svc.authorization->AuthorizationFree(auth, kAuthorizationFlagDefaults);
  return err;
}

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
  const unsigned watchdog = static_cast<unsigned>(ShortenedByTest(kPHTestWatchdogEnv, kPHWatchdogSeconds));

  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    errno = LastError();
    fatal = "Could not ignore SIGPIPE: %m";
  }
  if (fatal == nullptr) listener = CheckInWithLaunchd(svc.launch, asl, msg.get(), &fatal);
  if (fatal == nullptr) {
    // epoll stands in for kqueue: one read-readiness watch, one event a wait.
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
    int err = SetNonBlocking(listener, true);
    if (err != 0) {
      errno = err;
      fatal = "Could not check/set socket flags: %m";
    }
  }

  while (fatal == nullptr) {
    epoll_event ev{};
    int n = epoll_wait(queue, &ev, 1, idle_ms);
    if (n == 0) break;
    if (n < 0) {
      errno = LastError();
      fatal = "Unexpected error while listening for connections: %m";
      break;
    }
    alarm(watchdog);
    char address[128];
    socklen_t address_len = sizeof(address);
    int conn = accept4(listener, reinterpret_cast<sockaddr*>(address), &address_len, SOCK_CLOEXEC);
    if (conn < 0) {
      errno = LastError();
      if (errno == darwin::kEAGAIN) {
        asl_log(asl, msg.get(), ASL_LEVEL_INFO, "Connection disappeared before we could accept it: %m");
        alarm(0);
        continue;
      }
      fatal = "Unexpected error while accepting a connection: %m";
      break;
    }
    const PHDeadline request_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kPHRequestTimeoutSeconds);
    asl_log(asl, msg.get(), ASL_LEVEL_DEBUG, "Request started");
    int failure = PHStatusFromErrno(SetNonBlocking(conn, false));
    if (failure == 0) {
      failure = PHHandleConnection(conn, commands, commandProcs, services, asl, msg.get(), request_deadline);
    }
    int rc = close(conn);
    PH_ASSERT(rc == 0);
    if (failure == darwin::kETIMEDOUT && std::chrono::steady_clock::now() >= request_deadline) {
      asl_log(asl, msg.get(), ASL_LEVEL_WARNING,
              "Connection closed: its request was not complete within %d seconds", kPHRequestTimeoutSeconds);
    }
    if (failure == 0) {
      asl_log(asl, msg.get(), ASL_LEVEL_DEBUG, "Request finished");
    } else {
      errno = failure;
      asl_log(asl, msg.get(), ASL_LEVEL_ERR, "Request failed: %m");
    }
    alarm(0);
  }

  if (fatal != nullptr) asl_log(asl, msg.get(), ASL_LEVEL_ERR, fatal, 0);
  asl_log(asl, msg.get(), ASL_LEVEL_INFO, "Shutting down");
  // The listening socket stays open: it belongs to the service manager.
  if (queue >= 0) close(queue);
  return fatal != nullptr ? 1 : 0;
}

}  // namespace kestrune
