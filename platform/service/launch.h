// The service manager's check-in, under launchd's names: launch_msg with the
// "CheckIn" request answers with the job's sockets. On Linux the sockets come
// by the socket-activation protocol (LISTEN_PID, LISTEN_FDS, descriptors from
// 3 on); the reply has the shape a launchd job with one socket group gets.
// FakeLaunchService answers with any reply a test builds.
// The fake is in launch_fake.h (library platform_service_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_SERVICE_LAUNCH_H_
#define KESTRUNE_PLATFORM_SERVICE_LAUNCH_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

inline constexpr char kLAUNCH_KEY_CHECKIN[] = "CheckIn";
inline constexpr char kLAUNCH_JOBKEY_SOCKETS[] = "Sockets";
// The socket group of the helper tool's job file.
inline constexpr char kLaunchMasterSocketKey[] = "MasterSocket";

enum launch_data_type_t {
  LAUNCH_DATA_DICTIONARY = 1,
  LAUNCH_DATA_ARRAY,
  LAUNCH_DATA_FD,
  LAUNCH_DATA_INTEGER,
  LAUNCH_DATA_REAL,
  LAUNCH_DATA_BOOL,
  LAUNCH_DATA_STRING,
  LAUNCH_DATA_OPAQUE,
  LAUNCH_DATA_ERRNO,
  LAUNCH_DATA_MACHPORT,
};

struct launch_data;
// launch_data_t is owned by whoever made or received it; launch_data_free
// releases a whole tree. Plain values, not thread-safe.
using launch_data_t = launch_data*;

struct launch_data {
  launch_data_type_t type = LAUNCH_DATA_STRING;
  std::string string;                           // STRING
  long long number = 0;                         // INTEGER, ERRNO (host errno), FD, BOOL
  std::map<std::string, launch_data_t> dict;    // DICTIONARY (owns its values)
  std::vector<launch_data_t> array;             // ARRAY (owns its values)
};

// Constructors; each returns a new object owned by the caller.
launch_data_t launch_data_new_string(const char* s);
launch_data_t launch_data_new_fd(int fd);
launch_data_t launch_data_new_errno(int host_errno);
launch_data_t launch_data_alloc(launch_data_type_t type);
// Adds `value` (ownership passes) under `key` / at the end.
void launch_data_dict_insert(launch_data_t dict, launch_data_t value, const char* key);
void launch_data_array_append(launch_data_t array, launch_data_t value);

// Accessors as launchd has them. A lookup of a missing key or index returns
// null and sets errno to ENOENT; the objects stay owned by their container.
launch_data_type_t launch_data_get_type(const launch_data_t d);
int launch_data_get_errno(const launch_data_t d);  // a host errno
launch_data_t launch_data_dict_lookup(const launch_data_t dict, const char* key);
size_t launch_data_dict_get_count(const launch_data_t dict);
size_t launch_data_array_get_count(const launch_data_t array);
launch_data_t launch_data_array_get_index(const launch_data_t array, size_t index);
int launch_data_get_fd(const launch_data_t d);
// Frees `d` and everything it holds; passed descriptors are not closed.
void launch_data_free(launch_data_t d);
// launch_data_copy(d): a deep copy owned by the caller; null for null.
launch_data_t launch_data_copy(const launch_data_t d);

class LaunchService {
 public:
  virtual ~LaunchService() = default;
  // launch_msg(request): for the string request "CheckIn", a new reply owned
  // by the caller: either an ERRNO object (the job was not started by the
  // service manager) or a dictionary {"Sockets": {group: [fd, ...]}}. Null
  // with errno set when no reply could be had; other requests: null, EINVAL.
  // Call from one thread.
  virtual launch_data_t launch_msg(const launch_data_t request) = 0;
};

// The socket-activation check-in: LISTEN_PID must equal this process's id
// and LISTEN_FDS counts the descriptors from 3 on, all given under
// "MasterSocket". None passed: an ERRNO reply holding EBADF. Lives for the
// life of the process.
LaunchService* DefaultLaunchService();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_SERVICE_LAUNCH_H_
