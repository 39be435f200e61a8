// One instance of an application per user: the first takes a lock file in
// the user's runtime folder and listens on a UNIX socket beside it; a later
// start finds the lock taken, asks the first over the socket to raise its
// window, and ends. (KestrunePrefs uses it; the names of the two files are
// the application's.)
//
// The folder is $XDG_RUNTIME_DIR/kestrune (or /tmp/kestrune-<uid> without
// it), made with mode 0700 and used only when it is a real folder of the
// user's own that nobody else may write; the first instance answers only
// connections whose kernel-verified peer is the same user.
//
// Threading: Claim and Stop on the main thread; the listener runs on a thread
// of its own and hands each request to the main thread.
#ifndef KESTRUNE_PLATFORM_UI_SINGLE_INSTANCE_H_
#define KESTRUNE_PLATFORM_UI_SINGLE_INSTANCE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/sys_result.h"
#include "platform/ui/ui.h"

namespace kestrune {

class SingleInstance {
 public:
  enum class Outcome {
    kFirst,   // this process is the one instance; call Listen
    kRaised,  // another instance runs and was asked to raise its window
  };

  SingleInstance() = default;
  // Stops listening and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The user's folder for the lock and the socket.
  static std::string DefaultFolder();

  // Takes the lock "<name>.lock" in `folder` (made when missing) or, when
  // another process holds it, asks that process over "<name>.socket" to
  // raise its window, waiting at most `timeout_ms` for it to answer; says
  // which in *outcome. Fails, with the reason, when the folder, the lock or
  // the socket cannot be used or the running instance does not answer.
  SysResult Claim(const std::string& folder, const std::string& name, Outcome* outcome,
                  int timeout_ms = 3000);

  // After kFirst: later starts are answered from Claim on; from this call on
  // each also runs `raise` on the main thread of `app` (a request that
  // arrives while one waits is merged into it). Earlier ones are only
  // answered: the window they would raise is not shown yet.
  void Listen(Application* app, std::function<void()> raise);

  // Ends the listener; the lock goes with the process or the destructor.
  void Stop();

 private:
  void Serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string socket_path_;
  std::mutex mu_;  // app_ and raise_
  Application* app_ = nullptr;
  std::shared_ptr<std::function<void()>> raise_;
  std::atomic<bool> raise_queued_{false};
  std::thread thread_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_SINGLE_INSTANCE_H_
