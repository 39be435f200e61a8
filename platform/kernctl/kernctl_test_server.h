// A listening control for tests of the Linux kernel-control channel: it
// registers a control under a private root prefix and answers each request
// with whatever the test's handler returns, raw bytes included, so that
// broken replies can be tried.
#ifndef KESTRUNE_PLATFORM_KERNCTL_KERNCTL_TEST_SERVER_H_
#define KESTRUNE_PLATFORM_KERNCTL_KERNCTL_TEST_SERVER_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {

class KernctlTestServer {
 public:
  // What to do with one request.
  struct Answer {
    std::string bytes;   // written as they stand (use Reply/Event to build them)
    bool close = false;  // close the channel after writing
  };
  using Handler = std::function<Answer(const kernctl_wire::RequestHeader& req,
                                       const std::string& payload)>;

  // Listens at <root>/var/run/kernctl/<name>, root being `root`. Serves each
  // channel on a thread of its own until Stop or destruction.
  // With `serve_inline`, channels are served one after another on the
  // accepting thread (for benchmarks of connect-call-close clients, where a
  // thread per channel would cost more than the call being measured).
  KernctlTestServer(const std::string& root, const std::string& name, Handler handler,
                    bool serve_inline = false);
  ~KernctlTestServer();
  void Stop();
  bool ok() const { return listen_fd_ >= 0; }
  std::string path() const { return path_; }

  // Builds a reply message: header then payload.
  static std::string Reply(int32_t error, uint32_t full_size, const std::string& payload);
  static std::string Event(const std::string& payload);

  // Sends an event on every open channel.
  void Broadcast(const std::string& payload);

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string path_;
  Handler handler_;
  bool serve_inline_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> channels_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_KERNCTL_KERNCTL_TEST_SERVER_H_
