// The fake of launch.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_SERVICE_LAUNCH_FAKE_H_
#define KESTRUNE_PLATFORM_SERVICE_LAUNCH_FAKE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/launch.h"

namespace kestrune {

// Answers launch_msg with a copy of a reply the test sets (or null and an
// errno), and records the requests it got.
class FakeLaunchService : public LaunchService {
 public:
  ~FakeLaunchService() override;
  launch_data_t launch_msg(const launch_data_t request) override;
  // Takes ownership of `reply`; each launch_msg returns a deep copy.
  void set_reply(launch_data_t reply);
  // launch_msg returns null with errno = `host_errno`.
  void set_no_reply(int host_errno);
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mu_;
  launch_data_t reply_ = nullptr;
  int no_reply_errno_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_SERVICE_LAUNCH_FAKE_H_
