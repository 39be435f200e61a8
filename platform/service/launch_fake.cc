/*
 * Plays the service manager for tests. One mutex guards the reply, the errno and the request log,
 * so a test can change the answer while another thread calls launch_msg.
 */
#include "platform/service/launch_fake.h"

#include <errno.h>

namespace kestrune {

FakeLaunchService::~FakeLaunchService() { launch_data_free(reply_); }

launch_data_t FakeLaunchService::launch_msg(const launch_data_t request) {
  std::lock_guard<std::mutex> lock(mu_);
  // Logged before the answer is chosen, so calls that get no reply count too; a null request is
  // kept as "".
  requests_.push_back(request != nullptr ? request->string : std::string());
  if (reply_ == nullptr) {
    errno = no_reply_errno_ != 0 ? no_reply_errno_ : EIO;
    return nullptr;
  }
  return launch_data_copy(reply_);
}

void FakeLaunchService::set_reply(launch_data_t reply) {
  std::lock_guard<std::mutex> lock(mu_);
  launch_data_free(reply_);
  reply_ = reply;
}

void FakeLaunchService::set_no_reply(int host_errno) {
  std::lock_guard<std::mutex> lock(mu_);
  launch_data_free(reply_);
  reply_ = nullptr;
  no_reply_errno_ = host_errno;
}

std::vector<std::string> FakeLaunchService::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace kestrune
