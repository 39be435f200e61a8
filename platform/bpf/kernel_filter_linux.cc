#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/bpf/kernel_filter.h"
#include "platform/bpf/kestrune_filter.skel.h"

namespace kestrune {
namespace {

constexpr char kBpfFs[] = "/sys/fs/bpf";

// The loader's last complaints, for the error message of a failed Attach
// (its full verifier log is long; only the tail says what went wrong).
std::string* LoaderLog() {
  static std::string log;
  return &log;
}

int CollectLibbpfMessage(enum libbpf_print_level level, const char* fmt, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return n;
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(buf.data(), buf.size(), fmt, args);
  buf.pop_back();
  std::string* log = LoaderLog();
  log->append(buf);
  if (log->size() > 8192) log->erase(0, log->size() - 8192);
  return n;
}

// The line that names what failed: the verifier's last words before the end
// of its log, else the loader's last line.
std::string LastLoaderLine() {
  std::string log = *LoaderLog();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    if (nl > pos) lines.push_back(log.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (size_t i = lines.size(); i-- > 1;) {
    if (lines[i].find("END PROG LOAD LOG") != std::string::npos) {
      // "processed N insns" comes last; the cause is before it.
      for (size_t j = i; j-- > 0;) {
        if (lines[j].rfind("processed ", 0) != 0) return lines[j];
      }
    }
  }
  return lines.empty() ? "" : lines.back();
}

bool IsFs(const std::string& path, long magic) {
  struct statfs st;
  return statfs(path.c_str(), &st) == 0 && st.f_type == magic;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

// Owners of the pieces an attachment is made of. Each lets go of its piece
// when it goes out of scope, so that a step of Attach that fails leaves the
// earlier steps' pieces to be undone in reverse order without a hand-written
// exit per step.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SkeletonDeleter {
  void operator()(kestrune_filter* s) const { kestrune_filter__destroy(s); }
};
using Skeleton = std::unique_ptr<kestrune_filter, SkeletonDeleter>;
// Destroying a link closes this process's descriptor of it; a pinned link
// stays attached through its pin.
struct LinkDeleter {
  void operator()(bpf_link* l) const { bpf_link__destroy(l); }
};
using Link = std::unique_ptr<bpf_link, LinkDeleter>;
struct RingDeleter {
  void operator()(ring_buffer* r) const { ring_buffer__free(r); }
};
using Ring = std::unique_ptr<ring_buffer, RingDeleter>;

// Whether `link` attaches a process hook (a tracing program), which cannot
// be detached while it is held: it goes when its pin and its last
// descriptor do.
bool IsTracingLink(bpf_link* link) {
  bpf_link_info info{};
  uint32_t len = sizeof info;
  return bpf_obj_get_info_by_fd(bpf_link__fd(link), &info, &len) == 0 &&
         (info.type == BPF_LINK_TYPE_TRACING || info.type == BPF_LINK_TYPE_RAW_TRACEPOINT);
}

// The names in folder `dir` (none when it cannot be read).
std::set<std::string> FolderEntries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Removes every entry of bpffs folder `dir` (pinned links and maps), then the
// folder, then its parent when that is empty and below /sys/fs/bpf. Unlinking
// a pin drops its reference: a link that nothing else holds is detached, a
// map that no program uses is freed.
void RemovePinFolder(const std::string& dir) {
  if (dir.empty()) return;
  for (const std::string& name : FolderEntries(dir)) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
  std::string parent = dir.substr(0, dir.rfind('/'));
  if (parent.size() > strlen(kBpfFs)) rmdir(parent.c_str());  // only when empty
}

// What one Attach adds to the pin folder (the maps that loading pins, the
// new attachments), undone when the attach does not complete, so that only
// what was there before stays: a folder it made goes whole; in a folder that
// was there, the entries it did not hold before.
class PinUndo {
 public:
  PinUndo(std::string dir, bool made)
      : dir_(std::move(dir)), made_(made), before_(made ? std::set<std::string>() : FolderEntries(dir_)) {}
  ~PinUndo() {
    if (committed_) return;
    if (made_) {
      RemovePinFolder(dir_);
      return;
    }
    for (const std::string& name : FolderEntries(dir_)) {
      if (before_.count(name) == 0) unlink((dir_ + "/" + name).c_str());
    }
  }
  PinUndo(const PinUndo&) = delete;
  PinUndo& operator=(const PinUndo&) = delete;

  void Commit() { committed_ = true; }

 private:
  std::string dir_;
  bool made_;
  std::set<std::string> before_;
  bool committed_ = false;
};

// Takes the cgroup folder for this process: open, a cgroup v2 folder, and
// the lock that goes with the process, so that a killed filter leaves the
// folder free for the next one (which then takes its pinned programs over).
SysResult TakeCgroup(const std::string& path, UniqueFd* out, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || !IsFs(path, CGROUP2_SUPER_MAGIC)) {
    int err = fd.get() < 0 ? errno : ENOTDIR;
    *error = "no cgroup v2 folder at " + path;
    return SysResult::Fail(err);
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno == EWOULDBLOCK ? EBUSY : errno;
    *error = "another filter judges " + path;
    return SysResult::Fail(err);
  }
  *out = std::move(fd);
  return SysResult::Ok();
}

// The bpf file system at /sys/fs/bpf, mounted when it is not (which needs
// CAP_SYS_ADMIN and a writable /sys: a confined service gets one from its
// manager or none at all, and is told so).
SysResult EnsureBpfFs(std::string* error) {
  if (IsFs(kBpfFs, BPF_FS_MAGIC)) return SysResult::Ok();
  MakeDirs(kBpfFs);
  if (mount("bpf", kBpfFs, "bpf", 0, "mode=0700") != 0) {
    int err = errno;
    *error = std::string("no bpf file system at /sys/fs/bpf, and it cannot be mounted there: ") +
             strerror(err) + " (mount one with: mount -t bpf bpf /sys/fs/bpf)";
    return SysResult::Fail(err);
  }
  return SysResult::Ok();
}

// Opens and loads the programs, reusing the maps pinned in `pin_dir` by an
// earlier filter of the folder as they stand (their rules keep judging until
// the new filter writes its own) and pinning the maps that are not there.
// The pids are reported, and the process list keyed, as the readers in pid
// namespace `pid_ns_ino` see them (0: this process's own).
SysResult LoadPrograms(const std::string& pin_dir, uint32_t pid_ns_ino, Skeleton* out,
                       std::string* error) {
  libbpf_set_print(CollectLibbpfMessage);
  LoaderLog()->clear();
  LIBBPF_OPTS(bpf_object_open_opts, open_opts, .pin_root_path = pin_dir.c_str());
  Skeleton skel(kestrune_filter__open_opts(&open_opts));
  if (skel == nullptr) {
    int err = errno;
    *error = "cannot open the programs: " + LastLoaderLine();
    return SysResult::Fail(err ? err : EINVAL);
  }
  if (pid_ns_ino == 0) {
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) == 0) pid_ns_ino = static_cast<uint32_t>(st.st_ino);
  }
  skel->rodata->ks_pid_ns_ino = pid_ns_ino;
  if (int rc = kestrune_filter__load(skel.get()); rc != 0) {
    int err = -rc;
    *error = err == ENOSYS ? "the BPF syscall is not available"
                           : "cannot load the programs: " + LastLoaderLine();
    return SysResult::Fail(err);
  }
  *out = std::move(skel);
  return SysResult::Ok();
}

// Attaches tracing program `prog` (a process hook) and pins it at `path` in
// place of the attachment an earlier filter pinned there: an attachment of
// this kind cannot swap its program, so the new one goes beside the old one
// before that one is let go (both do the same for a moment, and none is
// missing at any moment).
SysResult AttachTracepoint(bpf_program* prog, const std::string& path, std::vector<Link>* links,
                           std::string* error) {
  Link link(bpf_program__attach(prog));
  if (link == nullptr) {
    int err = errno ? errno : EINVAL;
    *error = std::string("cannot attach ") + bpf_program__name(prog) + ": " + strerror(err);
    return SysResult::Fail(err);
  }
  if (Exists(path)) {
    Link old(bpf_link__open(path.c_str()));
    if (old != nullptr) {
      bpf_link__unpin(old.get());
    } else {
      unlink(path.c_str());
    }
  }
  if (bpf_link__pin(link.get(), path.c_str()) != 0) {
    int err = errno ? errno : EINVAL;
    *error = std::string("cannot pin ") + bpf_program__name(prog) + ": " + strerror(err);
    return SysResult::Fail(err);
  }
  links->push_back(std::move(link));
  return SysResult::Ok();
}

// Puts every cgroup program of `skel` in force on `cgroup_fd`: into the
// attachment pinned as <pin_dir>/link_<program> when there is one (the
// program is swapped inside it in one step, so there is no moment without a
// program; *took_over then says so), else into a new attachment pinned
// there. The process hooks first, so that names from exec are kept before
// anything is judged by them.
SysResult AttachPrograms(kestrune_filter* skel, int cgroup_fd, const std::string& pin_dir,
                         std::vector<Link>* links, bool* took_over, std::string* error) {
  // The attachments made anew end at once when a later step fails, rather
  // than when the kernel gets round to freeing them after their pins go.
  struct Fresh {
    std::vector<bpf_link*> links;
    bool done = false;
    ~Fresh() {
      if (done) return;
      for (bpf_link* l : links) bpf_link__detach(l);
    }
  } fresh;
  bpf_program* prog;
  bpf_object__for_each_program(prog, skel->obj) {
    if (bpf_program__type(prog) != BPF_PROG_TYPE_TRACING ||
        bpf_program__expected_attach_type(prog) == BPF_TRACE_ITER) {
      continue;
    }
    std::string path = pin_dir + "/link_" + bpf_program__name(prog);
    if (SysResult r = AttachTracepoint(prog, path, links, error); !r.ok()) return r;
  }
  bpf_object__for_each_program(prog, skel->obj) {
    if (bpf_program__type(prog) == BPF_PROG_TYPE_TRACING) continue;  // done, or the owner walk
    std::string path = pin_dir + "/link_" + bpf_program__name(prog);
    if (Exists(path)) {
      Link link(bpf_link__open(path.c_str()));
      if (link == nullptr || bpf_link__update_program(link.get(), prog) != 0) {
        int err = errno;
        *error = "cannot take over " + path + ": " + strerror(err);
        return SysResult::Fail(err ? err : EINVAL);
      }
      *took_over = true;
      links->push_back(std::move(link));
      continue;
    }
    Link link(bpf_program__attach_cgroup(prog, cgroup_fd));
    if (link == nullptr || bpf_link__pin(link.get(), path.c_str()) != 0) {
      int err = errno;
      *error = std::string("cannot attach ") + bpf_program__name(prog) + ": " + strerror(err);
      // Not pinned: closing its only descriptor detaches it.
      return SysResult::Fail(err ? err : EINVAL);
    }
    fresh.links.push_back(link.get());
    links->push_back(std::move(link));
  }
  fresh.done = true;
  return SysResult::Ok();
}

class LinuxKernelFilter : public KernelFilter {
 public:
  ~LinuxKernelFilter() override { Release(); }

  // In steps, each with its owner: the pieces move into the filter only
  // once every step has worked; before that, leaving the function undoes
  // them (the links close, the undo removes what this attach pinned).
  SysResult Attach(const KernelFilterOptions& options, bool* took_over,
                   std::string* error) override {
    *took_over = false;
    if (skel_ != nullptr) {
      *error = "already attached";
      return SysResult::Fail(EALREADY);
    }
    if (geteuid() != 0) {
      *error = "not root";
      return SysResult::Fail(EPERM);
    }
    UniqueFd cgroup;
    if (SysResult r = TakeCgroup(options.cgroup_path, &cgroup, error); !r.ok()) return r;
    if (SysResult r = EnsureBpfFs(error); !r.ok()) return r;
    bool pinned_before = Exists(options.pin_dir);
    if (int err = MakeDirs(options.pin_dir); err != 0) {
      *error = "cannot make " + options.pin_dir + ": " + strerror(err);
      return SysResult::Fail(err);
    }
    PinUndo undo(options.pin_dir, !pinned_before);
    Skeleton skel;
    if (SysResult r = LoadPrograms(options.pin_dir, options.pid_ns_ino, &skel, error); !r.ok()) {
      return r;
    }
    std::vector<Link> links;
    bool swapped = false;
    if (SysResult r = AttachPrograms(skel.get(), cgroup.get(), options.pin_dir, &links, &swapped,
                                     error);
        !r.ok()) {
      return r;
    }
    Ring ring(ring_buffer__new(bpf_map__fd(skel->maps.ks_events), &LinuxKernelFilter::OnEvent,
                               this, nullptr));
    if (ring == nullptr) {
      int err = errno;
      *error = std::string("cannot read the event ring: ") + strerror(err);
      return SysResult::Fail(err);
    }
    undo.Commit();
    options_ = options;
    cgroup_fd_ = std::move(cgroup);
    skel_ = std::move(skel);
    links_ = std::move(links);
    ring_ = std::move(ring);
    attached_ = true;
    *took_over = swapped;
    if (swapped) SweepChunks();
    OwnExistingSockets();
    return SysResult::Ok();
  }

  SysResult SetConfig(const ks_config& config) override {
    if (!attached_) return SysResult::Fail(EBADF);
    PurgeStale(false);
    uint32_t zero = 0;
    return Result(bpf_map_update_elem(bpf_map__fd(skel_->maps.ks_config), &zero, &config, BPF_ANY));
  }

  SysResult SetNameRules(const std::string& name, const std::vector<ks_rule>& rules) override {
    if (!attached_) return SysResult::Fail(EBADF);
    if (name.size() >= KS_NAME_LEN) return SysResult::Fail(EINVAL);
    size_t chunks = (rules.size() + KS_RULES_PER_CHUNK - 1) / KS_RULES_PER_CHUNK;
    if (chunks > KS_MAX_CHUNKS) return SysResult::Fail(E2BIG);
    PurgeStale(false);
    int names_fd = bpf_map__fd(skel_->maps.ks_names);
    int chunks_fd = bpf_map__fd(skel_->maps.ks_chunks);
    ks_name_key nk{};
    memcpy(nk.name, name.data(), name.size());
    ks_name_value old{};
    bool had = bpf_map_lookup_elem(names_fd, &nk, &old) == 0;
    if (rules.empty()) {
      if (!had) return SysResult::Ok();
      if (bpf_map_delete_elem(names_fd, &nk) != 0 && errno != ENOENT) return Result(-1);
      stale_.push_back({name, old.gen, old.chunks, NowNs()});
      return SysResult::Ok();
    }
    // The new generation's chunks first, then the name that points at them.
    ks_name_value now{had ? old.gen + 1 : 1, static_cast<uint32_t>(chunks)};
    auto chunk = std::make_unique<ks_chunk>();
    for (size_t c = 0; c < chunks; ++c) {
      memset(chunk.get(), 0, sizeof *chunk);
      size_t first = c * KS_RULES_PER_CHUNK;
      size_t n = std::min<size_t>(KS_RULES_PER_CHUNK, rules.size() - first);
      chunk->count = static_cast<uint32_t>(n);
      memcpy(chunk->rules, rules.data() + first, n * sizeof(ks_rule));
      ks_chunk_key ck{};
      memcpy(ck.name, name.data(), name.size());
      ck.gen = now.gen;
      ck.chunk = static_cast<uint32_t>(c);
      if (bpf_map_update_elem(chunks_fd, &ck, chunk.get(), BPF_ANY) != 0) {
        SysResult r = Result(-1);
        stale_.push_back({name, now.gen, static_cast<uint32_t>(c), 0});
        PurgeStale(true);
        return r;
      }
    }
    if (bpf_map_update_elem(names_fd, &nk, &now, BPF_ANY) != 0) {
      SysResult r = Result(-1);
      stale_.push_back({name, now.gen, now.chunks, 0});
      PurgeStale(true);
      return r;
    }
    if (had) stale_.push_back({name, old.gen, old.chunks, NowNs()});
    return SysResult::Ok();
  }

  SysResult ListNames(std::vector<std::string>* names) override {
    names->clear();
    if (!attached_) return SysResult::Fail(EBADF);
    int fd = bpf_map__fd(skel_->maps.ks_names);
    ks_name_key key{}, next{};
    const void* prev = nullptr;
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
      names->emplace_back(next.name, strnlen(next.name, KS_NAME_LEN));
      key = next;
      prev = &key;
    }
    return SysResult::Ok(static_cast<long>(names->size()));
  }

  SysResult SetProc(int32_t pid, const ks_proc& proc) override {
    if (!attached_) return SysResult::Fail(EBADF);
    uint32_t key = static_cast<uint32_t>(pid);
    return Result(bpf_map_update_elem(bpf_map__fd(skel_->maps.ks_procs), &key, &proc, BPF_ANY));
  }

  SysResult DeleteProc(int32_t pid) override {
    if (!attached_) return SysResult::Fail(EBADF);
    uint32_t key = static_cast<uint32_t>(pid);
    return Result(bpf_map_delete_elem(bpf_map__fd(skel_->maps.ks_procs), &key));
  }

  SysResult ListProcs(std::vector<int32_t>* pids) override {
    pids->clear();
    if (!attached_) return SysResult::Fail(EBADF);
    int fd = bpf_map__fd(skel_->maps.ks_procs);
    uint32_t key = 0, next = 0;
    const void* prev = nullptr;
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
      pids->push_back(static_cast<int32_t>(next));
      key = next;
      prev = &key;
    }
    return SysResult::Ok(static_cast<long>(pids->size()));
  }

  int EventFd() const override { return ring_ ? ring_buffer__epoll_fd(ring_.get()) : -1; }

  SysResult ReadEvents(const std::function<void(const ks_event&)>& fn) override {
    if (ring_ == nullptr) return SysResult::Fail(EBADF);
    on_event_ = &fn;
    int n = ring_buffer__consume(ring_.get());
    on_event_ = nullptr;
    return n < 0 ? SysResult::Fail(-n) : SysResult::Ok(n);
  }

  uint64_t Stat(ks_stat which) override {
    if (!attached_) return 0;
    uint32_t key = which;
    uint64_t v = 0;
    bpf_map_lookup_elem(bpf_map__fd(skel_->maps.ks_stats), &key, &v);
    return v;
  }

  SysResult Detach() override {
    int first_error = 0;
    for (Link& link : links_) {
      // Detaching ends the attachment even while a pin or another process
      // still holds the link. A process hook's cannot be detached: it ends
      // with its pin and its last descriptor, just below.
      if (IsTracingLink(link.get())) continue;
      if (bpf_link__detach(link.get()) != 0 && first_error == 0) first_error = errno;
    }
    bool was_attached = attached_;
    Release();
    // The maps go with the links' pins; a second Detach finds nothing.
    if (was_attached) RemovePinFolder(options_.pin_dir);
    return first_error ? SysResult::Fail(first_error) : SysResult::Ok();
  }

  void Release() override {
    ring_.reset();
    links_.clear();
    skel_.reset();
    cgroup_fd_.reset();
    attached_ = false;
    stale_.clear();
  }

  SysResult Unload(const KernelFilterOptions& options, std::string* error) override {
    if (skel_ != nullptr) {
      *error = "this filter is attached";
      return SysResult::Fail(EALREADY);
    }
    if (geteuid() != 0) {
      *error = "not root";
      return SysResult::Fail(EPERM);
    }
    if (!IsFs(kBpfFs, BPF_FS_MAGIC) || !Exists(options.pin_dir)) return SysResult::Ok(0);
    // A filter that runs holds the folder's lock; its programs are its own
    // to detach. A folder that is gone has no filter.
    UniqueFd cgroup;
    if (SysResult r = TakeCgroup(options.cgroup_path, &cgroup, error); !r.ok()) {
      if (r.error == EBUSY) {
        *error = "a filter is running for " + options.cgroup_path + "; stop it first";
        return r;
      }
      error->clear();
    }
    long detached = 0;
    int first_error = 0;
    for (const std::string& name : FolderEntries(options.pin_dir)) {
      if (name.rfind("link_", 0) != 0) continue;
      std::string path = options.pin_dir + "/" + name;
      Link link(bpf_link__open(path.c_str()));
      if (link != nullptr && IsTracingLink(link.get())) continue;  // goes with its pin, below
      if (link != nullptr && bpf_link__detach(link.get()) == 0) {
        ++detached;
      } else if (first_error == 0) {
        first_error = errno ? errno : EINVAL;
        *error = "cannot detach " + path + ": " + strerror(first_error);
      }
    }
    // Removing the pins also frees what could not be detached once no
    // process holds it.
    RemovePinFolder(options.pin_dir);
    return first_error ? SysResult::Fail(first_error) : SysResult::Ok(detached);
  }

 private:
  struct Stale {
    std::string name;
    uint32_t gen;
    uint32_t chunks;    // chunks first..chunks-1 of the generation
    uint64_t since_ns;  // 0: never seen by a program, delete at once
    uint32_t first = 0;
  };

  static int OnEvent(void* ctx, void* data, size_t size) {
    auto* self = static_cast<LinuxKernelFilter*>(ctx);
    if (size < sizeof(ks_event) || self->on_event_ == nullptr) return 0;
    ks_event e;
    memcpy(&e, data, sizeof e);
    (*self->on_event_)(e);
    return 0;
  }

  static SysResult Result(int rc) { return rc == 0 ? SysResult::Ok() : SysResult::Fail(errno); }

  // Deletes the chunks of generations no name points at any more. A program
  // that read a name just before it changed may still be looking at the old
  // chunks for a moment, so they go only a millisecond later.
  void PurgeStale(bool all) {
    if (stale_.empty()) return;
    int fd = bpf_map__fd(skel_->maps.ks_chunks);
    uint64_t now = NowNs();
    std::vector<Stale> keep;
    for (const Stale& s : stale_) {
      if (!all && s.since_ns != 0 && now - s.since_ns < 1000000) {
        keep.push_back(s);
        continue;
      }
      for (uint32_t c = s.first; c < s.chunks; ++c) {
        ks_chunk_key ck{};
        memcpy(ck.name, s.name.data(), std::min(s.name.size(), sizeof ck.name));
        ck.gen = s.gen;
        ck.chunk = c;
        bpf_map_delete_elem(fd, &ck);
      }
    }
    stale_.swap(keep);
  }

  // Gives the sockets that processes already hold an owner (the iterators
  // ks_note_holders, ks_own_tcp and ks_own_udp of kestrune_filter.bpf.c).
  // Best effort: without it, what arrives at such a socket is judged as a
  // process with an empty name.
  void OwnExistingSockets() {
    for (bpf_program* prog : {skel_->progs.ks_note_holders, skel_->progs.ks_own_tcp,
                              skel_->progs.ks_own_udp}) {
      bpf_link* link = bpf_program__attach_iter(prog, nullptr);
      if (link == nullptr) return;
      int fd = bpf_iter_create(bpf_link__fd(link));
      if (fd >= 0) {
        char buf[256];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
      }
      bpf_link__destroy(link);
    }
  }

  // After a takeover: chunks an earlier filter left behind that no name
  // points at are put on the stale list.
  void SweepChunks() {
    int names_fd = bpf_map__fd(skel_->maps.ks_names);
    int fd = bpf_map__fd(skel_->maps.ks_chunks);
    ks_chunk_key key{}, next{};
    const void* prev = nullptr;
    std::vector<ks_chunk_key> orphans;
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
      ks_name_key nk{};
      memcpy(nk.name, next.name, sizeof nk.name);
      ks_name_value v{};
      if (bpf_map_lookup_elem(names_fd, &nk, &v) != 0 || v.gen != next.gen ||
          next.chunk >= v.chunks) {
        orphans.push_back(next);
      }
      key = next;
      prev = &key;
    }
    for (const ks_chunk_key& k : orphans) {
      stale_.push_back(
          {std::string(k.name, strnlen(k.name, KS_NAME_LEN)), k.gen, k.chunk + 1, NowNs(), k.chunk});
    }
  }

  KernelFilterOptions options_;
  // Released in reverse order of their making (see Release).
  UniqueFd cgroup_fd_;
  Skeleton skel_;
  std::vector<Link> links_;
  Ring ring_;
  bool attached_ = false;
  std::vector<Stale> stale_;
  const std::function<void(const ks_event&)>* on_event_ = nullptr;
};

}  // namespace

std::unique_ptr<KernelFilter> NewKernelFilter() { return std::make_unique<LinuxKernelFilter>(); }

std::string FindCgroup2Root(const std::string& mountinfo) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options ... - fstype source ...
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    head >> id >> parent >> dev >> root >> point;
    if (root != "/") continue;  // a bind mount of a sub-folder
    // Octal escapes (\040 for a space) as the kernel writes them.
    std::string out;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        out += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += point[i];
      }
    }
    return out;
  }
  return "";
}

std::string ProcessCgroupFolder(const std::string& cgroup_root, const std::string& proc_cgroup) {
  if (cgroup_root.empty()) return "";
  std::ifstream in(proc_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    // On a hybrid machine the v1 hierarchies have lines of their own; the
    // unified one is the line with id 0 and no controllers.
    if (line.rfind("0::", 0) != 0) continue;
    std::string path = line.substr(3);
    if (path.empty() || path[0] != '/') return "";
    if (path == "/") return cgroup_root;
    return cgroup_root + path;
  }
  return "";
}

std::string PinDirFor(const std::string& cgroup_root, const std::string& cgroup_path) {
  std::string root = cgroup_root, path = cgroup_path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string rel;
  if (path == root) {
    return "/sys/fs/bpf/kestrune/%";
  }
  if (path.compare(0, root.size() + 1, root + "/") != 0) return "";
  rel = path.substr(root.size() + 1);
  std::string name;
  for (char c : rel) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '%') {
      name += "%25";
    } else {
      name += c;
    }
  }
  return "/sys/fs/bpf/kestrune/" + name;
}

std::string KernelFilterMissing() {
  if (geteuid() != 0) return "not root";
  std::string root = FindCgroup2Root();
  if (root.empty()) return "no cgroup v2 hierarchy mounted";
  // BPF_PROG_LOAD with nothing: EINVAL or EFAULT when the call exists.
  long rc = syscall(__NR_bpf, 5 /* BPF_PROG_LOAD */, nullptr, 0);
  if (rc < 0 && errno == ENOSYS) return "the BPF syscall is not available";
  if (rc < 0 && errno == EPERM) return "the BPF syscall is not permitted";
  if (!Exists("/sys/kernel/btf/vmlinux")) return "no kernel BTF (/sys/kernel/btf/vmlinux)";
  return "";
}

}  // namespace kestrune
