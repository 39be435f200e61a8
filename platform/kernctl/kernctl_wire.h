// The kernel-control channel on Linux: a user-space control registers by
// listening on a UNIX stream socket at <root>/var/run/kernctl/<name>. Both the
// client side (KernelControl's Linux implementation) and the stand-in filter
// speak this framing; all integers are in host byte order.
//
// Request, client to control: 12-byte header, then the payload of a set.
// Message, control to client: 16-byte header, then n bytes.
#ifndef KESTRUNE_PLATFORM_KERNCTL_KERNCTL_WIRE_H_
#define KESTRUNE_PLATFORM_KERNCTL_KERNCTL_WIRE_H_

#include <cstddef>
#include <cstdint>

namespace kestrune::kernctl_wire {

enum Verb : uint32_t { kVerbSet = 1, kVerbGet = 2 };
enum MessageType : uint32_t { kTypeReply = 1, kTypeEvent = 2 };

struct RequestHeader {
  uint32_t verb;    // kVerbSet or kVerbGet
  uint32_t option;  // option number
  uint32_t length;  // set: payload bytes that follow; get: caller's capacity, 0 = size query
};
static_assert(sizeof(RequestHeader) == 12);

struct MessageHeader {
  uint32_t type;       // kTypeReply or kTypeEvent
  int32_t error;       // reply: 0 or a positive errno; event: 0
  uint32_t full_size;  // get reply: full size of the value; set reply: 0; event: its length
  uint32_t length;     // bytes that follow
};
static_assert(sizeof(MessageHeader) == 16);

// No length on the channel is trusted beyond this many bytes.
inline constexpr size_t kMaxMessage = 1 << 20;

}  // namespace kestrune::kernctl_wire

#endif  // KESTRUNE_PLATFORM_KERNCTL_KERNCTL_WIRE_H_
