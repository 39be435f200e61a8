// The BPF source of process events: loads proc_events.bpf.c, attaches its
// tracepoints (not pinned: they end with the daemon) and reads the ring.

#include "platform/bpf/proc_events_bpf.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <vector>

#include "platform/bpf/proc_event_record.h"
#include "platform/bpf/proc_events.skel.h"

namespace kestrune {
namespace {

// libbpf's warnings would go to standard error, where a daemon that falls
// back to the process connector has no use for them: they are dropped, and
// the reason of a failure is said in one line of its own.
int DropMessage(enum libbpf_print_level, const char*, va_list) { return 0; }

class BpfProcSource : public ProcEventSource {
 public:
  ~BpfProcSource() override {
    if (ring_ != nullptr) ring_buffer__free(ring_);
    if (skel_ != nullptr) proc_events__destroy(skel_);
  }

  int Open(std::string* why) {
    libbpf_set_print(DropMessage);
    skel_ = proc_events__open();
    if (skel_ == nullptr) {
      int err = errno ? errno : EINVAL;
      *why = std::string("the programs cannot be opened: ") + strerror(err);
      return err;
    }
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) == 0) {
      skel_->rodata->ks_reader_pid_ns = static_cast<__u32>(st.st_ino);
    }
    if (int rc = proc_events__load(skel_); rc != 0) {
      *why = rc == -ENOSYS ? std::string("the BPF syscall is not available")
                           : std::string("the programs cannot load: ") + strerror(-rc);
      return -rc;
    }
    if (int rc = proc_events__attach(skel_); rc != 0) {
      *why = std::string("the programs cannot attach: ") + strerror(-rc);
      return -rc;
    }
    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.ks_proc_events), &BpfProcSource::OnRecord,
                             this, nullptr);
    if (ring_ == nullptr) {
      int err = errno ? errno : EINVAL;
      *why = std::string("the event ring cannot be read: ") + strerror(err);
      return err;
    }
    lost_seen_ = Lost();
    return 0;
  }

  int fd() const override { return ring_buffer__epoll_fd(ring_); }

  int Drain(size_t max, const std::function<void(const ProcEventRecord&)>& fn) override {
    // The ring is taken whole (this libbpf cannot stop part way): at most
    // what it holds, KS_PROC_RING_BYTES.
    (void)max;
    fn_ = &fn;
    int n = ring_buffer__consume(ring_);
    fn_ = nullptr;
    if (n < 0) return -n;
    uint64_t lost = Lost();
    if (lost != lost_seen_) {
      lost_seen_ = lost;
      return ENOBUFS;
    }
    return 0;
  }

 private:
  static int OnRecord(void* ctx, void* data, size_t size) {
    auto* self = static_cast<BpfProcSource*>(ctx);
    if (size < sizeof(ks_proc_record) || self->fn_ == nullptr) return 0;
    ks_proc_record k;
    memcpy(&k, data, sizeof k);
    ProcEventRecord r;
    r.tgid = k.tgid;
    switch (k.kind) {
      case KS_PROC_FORK:
        r.kind = ProcEventRecord::kFork;
        r.parent_tgid = k.parent_tgid;
        break;
      case KS_PROC_EXEC:
        r.kind = ProcEventRecord::kExec;
        memcpy(r.comm, k.comm, sizeof r.comm);
        r.comm[sizeof r.comm - 1] = '\0';
        break;
      case KS_PROC_EXIT:
        r.kind = ProcEventRecord::kExit;
        r.exit_code = k.exit_code;
        r.group_known = true;  // the programs report the last thread only
        break;
      default:
        return 0;
    }
    (*self->fn_)(r);
    return 0;
  }

  uint64_t Lost() {
    uint32_t zero = 0;
    uint64_t v = 0;
    bpf_map_lookup_elem(bpf_map__fd(skel_->maps.ks_proc_lost), &zero, &v);
    return v;
  }

  proc_events* skel_ = nullptr;
  ring_buffer* ring_ = nullptr;
  uint64_t lost_seen_ = 0;
  const std::function<void(const ProcEventRecord&)>* fn_ = nullptr;
};

}  // namespace

std::unique_ptr<ProcEventSource> OpenBpfProcSource(int* err, std::string* why) {
  auto source = std::make_unique<BpfProcSource>();
  if (int e = source->Open(why); e != 0) {
    *err = e;
    return nullptr;
  }
  why->clear();
  return source;
}

KernelQueue* BpfKernelQueue() {
  static std::unique_ptr<KernelQueue> queue = NewSourcedKernelQueue(OpenBpfProcSource);
  return queue.get();
}

}  // namespace kestrune
