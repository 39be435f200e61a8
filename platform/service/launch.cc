/*
 * Answers the "CheckIn" request by turning the descriptors systemd passed into a tree of
 * launch_data objects, and holds the functions that build, read, copy and free such trees.
 * launch_msg builds from the inside out: descriptors into an array, the array into the group
 * dictionary, that into the reply. Each insertion hands ownership to the container, so the caller
 * frees only the root. Since the check-in clears the protocol's variables, a second one in the
 * same process gets EBADF.
 */
#include "platform/service/launch.h"

#include <errno.h>
#include <systemd/sd-daemon.h>

namespace kestrune {
namespace {

class SocketActivationService : public LaunchService {
 public:
  launch_data_t launch_msg(const launch_data_t request) override {
    if (request == nullptr || request->type != LAUNCH_DATA_STRING ||
        request->string != kLAUNCH_KEY_CHECKIN) {
      errno = EINVAL;
      return nullptr;
    }
    // sd_listen_fds checks LISTEN_PID against our id and clears the
    // variables, so that nothing this process starts believes them too.
    int n = sd_listen_fds(1);
    // sd_listen_fds returns failures as a negative errno: -EINVAL becomes an ERRNO reply holding
    // EINVAL. A LISTEN_PID that is not ours counts as 0 descriptors.
    if (n < 0) return launch_data_new_errno(-n);
    if (n == 0) return launch_data_new_errno(EBADF);
    launch_data_t fds = launch_data_alloc(LAUNCH_DATA_ARRAY);
    // SD_LISTEN_FDS_START is 3, so n = 2 gives descriptors 3 and 4, in that order.
    for (int i = 0; i < n; ++i) launch_data_array_append(fds, launch_data_new_fd(SD_LISTEN_FDS_START + i));
    launch_data_t sockets = launch_data_alloc(LAUNCH_DATA_DICTIONARY);
    launch_data_dict_insert(sockets, fds, kLaunchMasterSocketKey);
    launch_data_t reply = launch_data_alloc(LAUNCH_DATA_DICTIONARY);
    launch_data_dict_insert(reply, sockets, kLAUNCH_JOBKEY_SOCKETS);
    return reply;
  }
};

}  // namespace

launch_data_t launch_data_new_string(const char* s) {
  launch_data_t d = launch_data_alloc(LAUNCH_DATA_STRING);
  d->string = s;
  return d;
}

launch_data_t launch_data_new_fd(int fd) {
  launch_data_t d = launch_data_alloc(LAUNCH_DATA_FD);
  d->number = fd;
  return d;
}

launch_data_t launch_data_new_errno(int host_errno) {
  launch_data_t d = launch_data_alloc(LAUNCH_DATA_ERRNO);
  d->number = host_errno;
  return d;
}

launch_data_t launch_data_alloc(launch_data_type_t type) {
  launch_data_t d = new launch_data;
  d->type = type;
  return d;
}

void launch_data_dict_insert(launch_data_t dict, launch_data_t value, const char* key) {
  // For a new key operator[] makes a null slot, which launch_data_free ignores; for a known key
  // the old value is freed before it is replaced.
  auto& slot = dict->dict[key];
  launch_data_free(slot);
  slot = value;
}

void launch_data_array_append(launch_data_t array, launch_data_t value) { array->array.push_back(value); }

launch_data_type_t launch_data_get_type(const launch_data_t d) { return d->type; }

int launch_data_get_errno(const launch_data_t d) { return static_cast<int>(d->number); }

launch_data_t launch_data_dict_lookup(const launch_data_t dict, const char* key) {
  auto it = dict->dict.find(key);
  // find, not operator[], so that a failed lookup adds no null entry to the dictionary.
  if (it == dict->dict.end()) {
    errno = ENOENT;
    return nullptr;
  }
  return it->second;
}

size_t launch_data_dict_get_count(const launch_data_t dict) { return dict->dict.size(); }

size_t launch_data_array_get_count(const launch_data_t array) { return array->array.size(); }

launch_data_t launch_data_array_get_index(const launch_data_t array, size_t index) {
  if (index >= array->array.size()) {
    errno = ENOENT;
    return nullptr;
  }
  return array->array[index];
}

int launch_data_get_fd(const launch_data_t d) { return static_cast<int>(d->number); }

void launch_data_free(launch_data_t d) {
  if (d == nullptr) return;
  // Both containers are walked whatever the type says. An object may hang in one container only,
  // or it would be deleted twice.
  for (auto& [k, v] : d->dict) launch_data_free(v);
  for (launch_data_t v : d->array) launch_data_free(v);
  delete d;
}

launch_data_t launch_data_copy(const launch_data_t d) {
  if (d == nullptr) return nullptr;
  launch_data_t c = new launch_data;
  c->type = d->type;
  c->string = d->string;
  // For an FD only the number is copied: both trees then name the same open descriptor.
  c->number = d->number;
  for (const auto& [k, v] : d->dict) c->dict[k] = launch_data_copy(v);
  for (launch_data_t v : d->array) c->array.push_back(launch_data_copy(v));
  return c;
}

LaunchService* DefaultLaunchService() {
  static SocketActivationService service;
  return &service;
}


}  // namespace kestrune
