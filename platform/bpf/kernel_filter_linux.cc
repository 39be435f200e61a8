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
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/bpf/kernel_filter.h"
#include "platform/bpf/kestrune_filter.skel.h"
#include "platform/bpf/rule_tables.h"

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
SysResult TakeCgroup(const std::string& path, UniqueFd* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || !IsFs(path, CGROUP2_SUPER_MAGIC)) {
    int err = fd.get() < 0 ? errno : ENOTDIR;
    return SysResult::Fail(err, "no cgroup v2 folder at " + path);
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno == EWOULDBLOCK ? EBUSY : errno;
    return SysResult::Fail(err, "another filter judges " + path);
  }
  *out = std::move(fd);
  return SysResult::Ok();
}

// The bpf file system at /sys/fs/bpf, mounted when it is not (which needs
// CAP_SYS_ADMIN and a writable /sys: a confined service gets one from its
// manager or none at all, and is told so).
SysResult EnsureBpfFs() {
  if (IsFs(kBpfFs, BPF_FS_MAGIC)) return SysResult::Ok();
  MakeDirs(kBpfFs);
  if (mount("bpf", kBpfFs, "bpf", 0, "mode=0700") != 0) {
    int err = errno;
    return SysResult::Fail(
        err, std::string("no bpf file system at /sys/fs/bpf, and it cannot be mounted there: ") +
                 strerror(err) + " (mount one with: mount -t bpf bpf /sys/fs/bpf)");
  }
  return SysResult::Ok();
}

// Opens the programs (not loaded yet), with their maps pinned in `pin_dir`
// by name: a map pinned there by an earlier filter is reused as it stands
// (its rules keep judging until the new filter writes its own), one that is
// not there is made and pinned. The pids are reported, and the process list
// keyed, as the readers in pid namespace `pid_ns_ino` see them (0: this
// process's own).
SysResult OpenPrograms(const std::string& pin_dir, uint32_t pid_ns_ino, Skeleton* out) {
  libbpf_set_print(CollectLibbpfMessage);
  LoaderLog()->clear();
  LIBBPF_OPTS(bpf_object_open_opts, open_opts, .pin_root_path = pin_dir.c_str());
  Skeleton skel(kestrune_filter__open_opts(&open_opts));
  if (skel == nullptr) {
    int err = errno;
    return SysResult::Fail(err ? err : EINVAL, "cannot open the programs: " + LastLoaderLine());
  }
  if (pid_ns_ino == 0) {
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) == 0) pid_ns_ino = static_cast<uint32_t>(st.st_ino);
  }
  skel->rodata->ks_pid_ns_ino = pid_ns_ino;
  *out = std::move(skel);
  return SysResult::Ok();
}

SysResult LoadPrograms(kestrune_filter* skel) {
  if (int rc = kestrune_filter__load(skel); rc != 0) {
    int err = -rc;
    return SysResult::Fail(err, err == ENOSYS ? "the BPF syscall is not available"
                                              : "cannot load the programs: " + LastLoaderLine());
  }
  return SysResult::Ok();
}

// The program pinned itself, not attached: the packet filter's match of
// Ask's held flows (KS_HELD_MATCH_PIN), which its rules load by path.
bool IsPinnedMatch(bpf_program* prog) {
  return bpf_program__type(prog) == BPF_PROG_TYPE_SOCKET_FILTER;
}

// Whether the filter attaches `prog` and pins its attachment (the iterators
// of the owner walk only run once).
bool IsAttached(bpf_program* prog) {
  if (IsPinnedMatch(prog)) return false;
  return bpf_program__type(prog) != BPF_PROG_TYPE_TRACING ||
         bpf_program__expected_attach_type(prog) != BPF_TRACE_ITER;
}

std::string LinkPinName(bpf_program* prog) {
  return std::string("link_") + bpf_program__name(prog);
}

// The layout stamp: a symbolic link beside the pins (bpffs holds no plain
// files) whose target is the stamp of the programs that made them.
constexpr char kStampName[] = "layout";

// Appends a description of BTF type `id` that changes whenever the memory
// layout or the meaning of its fields does: sizes, offsets, field names and
// encodings, through typedefs and qualifiers, not the type's own comments.
void DescribeType(const btf* b, uint32_t id, int depth, std::string* out) {
  const btf_type* t = btf__type_by_id(b, id);
  if (t == nullptr || depth > 16) {
    out->append("?");
    return;
  }
  const char* name = btf__name_by_offset(b, t->name_off);
  std::string own = name != nullptr ? name : "";
  switch (btf_kind(t)) {
    case BTF_KIND_INT:
      *out += "i" + std::to_string(t->size) + "." + std::to_string(btf_int_encoding(t)) + "." +
              std::to_string(btf_int_bits(t));
      return;
    case BTF_KIND_PTR:
      out->append("*");
      return;
    case BTF_KIND_ARRAY: {
      const struct btf_array* a = btf_array(t);
      *out += "[" + std::to_string(a->nelems) + "]";
      DescribeType(b, a->type, depth + 1, out);
      return;
    }
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION: {
      *out += (btf_kind(t) == BTF_KIND_STRUCT ? "s " : "u ") + own + " " + std::to_string(t->size) +
              "{";
      const btf_member* m = btf_members(t);
      for (uint16_t i = 0; i < btf_vlen(t); ++i, ++m) {
        const char* field = btf__name_by_offset(b, m->name_off);
        *out += std::string(field != nullptr ? field : "") + "@" +
                std::to_string(btf_member_bit_offset(t, i)) + ":" +
                std::to_string(btf_member_bitfield_size(t, i)) + " ";
        DescribeType(b, m->type, depth + 1, out);
        out->append(";");
      }
      out->append("}");
      return;
    }
    case BTF_KIND_ENUM:
    case BTF_KIND_ENUM64:
      *out += "e" + std::to_string(t->size);
      return;
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_TYPE_TAG:
      DescribeType(b, t->type, depth + 1, out);
      return;
    default:
      *out += "k" + std::to_string(btf_kind(t)) + " " + own;
      return;
  }
}

// The stamp of what a takeover in place reuses of the opened programs
// `skel`: each pinned map's definition (type, key and value sizes and the
// layout of their types, entries, flags) and the attachments pinned beside
// them, as 16 hex digits of a 64-bit FNV-1a hash. A build that changes any
// of it gets another stamp, and its filter replaces rather than reuses.
std::string LayoutStamp(kestrune_filter* skel) {
  const btf* b = bpf_object__btf(skel->obj);
  std::set<std::string> lines;
  bpf_map* map;
  bpf_object__for_each_map(map, skel->obj) {
    if (bpf_map__pin_path(map) == nullptr) continue;
    std::string line =
        std::string("map ") + bpf_map__name(map) + " " + std::to_string(bpf_map__type(map)) + " " +
        std::to_string(bpf_map__key_size(map)) + " " + std::to_string(bpf_map__value_size(map)) +
        " " + std::to_string(bpf_map__max_entries(map)) + " " +
        std::to_string(bpf_map__map_flags(map)) + " " + std::to_string(bpf_map__map_extra(map)) +
        " key ";
    if (b != nullptr && bpf_map__btf_key_type_id(map) != 0) {
      DescribeType(b, bpf_map__btf_key_type_id(map), 0, &line);
    }
    line += " value ";
    if (b != nullptr && bpf_map__btf_value_type_id(map) != 0) {
      DescribeType(b, bpf_map__btf_value_type_id(map), 0, &line);
    }
    lines.insert(line);
  }
  bpf_program* prog;
  bpf_object__for_each_program(prog, skel->obj) {
    if (!IsAttached(prog)) continue;
    lines.insert(LinkPinName(prog) + " " + std::to_string(bpf_program__type(prog)) + " " +
                 std::to_string(bpf_program__expected_attach_type(prog)));
  }
  uint64_t h = 14695981039346656037ull;
  for (const std::string& line : lines) {
    for (unsigned char c : line + "\n") {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The stamp pinned in folder `dir`; "" when there is none (pins of a build
// that wrote none, or a replacement's folder not yet complete).
std::string ReadStamp(const std::string& dir) {
  char buf[64];
  ssize_t n = readlink((dir + "/" + kStampName).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Writes `stamp` into `dir` in one step (a symbolic link appears whole or
// not at all); kept when it is there already.
SysResult WriteStamp(const std::string& dir, const std::string& stamp) {
  std::string path = dir + "/" + kStampName;
  if (symlink(stamp.c_str(), path.c_str()) == 0 || (errno == EEXIST && ReadStamp(dir) == stamp)) {
    return SysResult::Ok();
  }
  return SysResult::FromErrno(errno, "cannot write the layout stamp " + path);
}

// Why the pins in `dir` cannot be taken over in place by the opened programs
// `skel` of layout `stamp`; "" when they can: their stamp is this one (or
// absent, from a build before stamps), every pinned map has the shape that
// libbpf's reuse demands, and nothing else is pinned.
std::string WhyNotReusable(kestrune_filter* skel, const std::string& dir,
                           const std::string& stamp) {
  std::string pinned = ReadStamp(dir);
  if (!pinned.empty() && pinned != stamp) return "layout " + pinned + ", this filter's is " + stamp;
  std::set<std::string> known = {kStampName};
  bpf_map* map;
  bpf_object__for_each_map(map, skel->obj) {
    if (bpf_map__pin_path(map) == nullptr) continue;
    std::string name = bpf_map__name(map);
    known.insert(name);
    UniqueFd fd(bpf_obj_get((dir + "/" + name).c_str()));
    bpf_map_info info{};
    uint32_t len = sizeof info;
    if (fd.get() < 0 || bpf_obj_get_info_by_fd(fd.get(), &info, &len) != 0) {
      return "no map " + name + " (" + strerror(errno) + ")";
    }
    if (info.type != bpf_map__type(map) || info.key_size != bpf_map__key_size(map) ||
        info.value_size != bpf_map__value_size(map) ||
        info.max_entries != bpf_map__max_entries(map) ||
        info.map_flags != bpf_map__map_flags(map) || info.map_extra != bpf_map__map_extra(map)) {
      return "map " + name + " has another shape";
    }
  }
  bpf_program* prog;
  bpf_object__for_each_program(prog, skel->obj) {
    if (IsAttached(prog)) known.insert(LinkPinName(prog));
  }
  known.insert(KS_HELD_MATCH_PIN);
  for (const std::string& name : FolderEntries(dir)) {
    // tmp_: a hook's attachment on its way to its place (AttachTracepoint).
    if (known.count(name) == 0 && name.rfind("tmp_", 0) != 0) return name + " is not this filter's";
  }
  return "";
}

bool HasLinks(const std::string& dir) {
  for (const std::string& name : FolderEntries(dir)) {
    if (name.rfind("link_", 0) == 0) return true;
  }
  return false;
}

// Detaches every attachment pinned in `dir` (a process hook's cannot be
// detached: it ends with its pin and its last descriptor) and adds their
// number to *detached. Returns the first failure, naming the attachment.
SysResult DetachPinned(const std::string& dir, long* detached) {
  SysResult first_failure = SysResult::Ok();
  for (const std::string& name : FolderEntries(dir)) {
    if (name.rfind("link_", 0) != 0) continue;
    std::string path = dir + "/" + name;
    Link link(bpf_link__open(path.c_str()));
    if (link != nullptr && IsTracingLink(link.get())) continue;  // goes with its pin
    if (link != nullptr && bpf_link__detach(link.get()) == 0) {
      ++*detached;
    } else if (first_failure.ok()) {
      first_failure = SysResult::FromErrno(errno ? errno : EINVAL, "cannot detach " + path);
    }
  }
  return first_failure;
}

SysResult Interrupted(const char* step) {
  return SysResult::Fail(EINTR, std::string("interrupted after ") + step);
}

// The last steps of a replacement, once the new set in `next` is complete
// and in force: the earlier set in `pin_dir` is detached and unpinned, then
// `next` is renamed to `pin_dir` in one step. Each step leaves the new set
// in force, so these steps may stop anywhere and be run again.
SysResult PutInPlace(const std::string& next, const std::string& pin_dir,
                     KernelFilterOptions::Step interrupt_after) {
  long detached = 0;
  // An attachment that cannot be detached ends when its pin goes, just below.
  DetachPinned(pin_dir, &detached).IgnoreError();
  RemovePinFolder(pin_dir);
  if (interrupt_after == KernelFilterOptions::Step::kOldRemoved) {
    return Interrupted("removing the earlier programs");
  }
  if (rename(next.c_str(), pin_dir.c_str()) != 0) {
    return SysResult::FromErrno(errno, "cannot move " + next + " to " + pin_dir);
  }
  return SysResult::Ok();
}

// What a start that stopped in the middle of a replacement left in `next`
// (ReplacementPinDir of `pin_dir`): a complete set (stamped) is in force and
// is put in place of the earlier one; an incomplete one goes, and the
// earlier set, never touched before the new one was complete, stays.
SysResult FinishReplacement(const std::string& next, const std::string& pin_dir) {
  if (!ReadStamp(next).empty()) return PutInPlace(next, pin_dir, KernelFilterOptions::Step::kNone);
  long detached = 0;
  DetachPinned(next, &detached).IgnoreError();
  RemovePinFolder(next);
  return SysResult::Ok();
}

// Attaches tracing program `prog` (a process hook) and pins it at `path` in
// place of the attachment an earlier filter pinned there: an attachment of
// this kind cannot swap its program, so the new one is pinned beside the old
// one under a temporary name and renamed over it, which lets the old one go
// in the same step (both do the same for a moment, and none is missing at
// any moment, a crash included).
SysResult AttachTracepoint(bpf_program* prog, const std::string& dir, std::vector<Link>* links) {
  Link link(bpf_program__attach(prog));
  if (link == nullptr) {
    return SysResult::FromErrno(errno ? errno : EINVAL,
                                std::string("cannot attach ") + bpf_program__name(prog));
  }
  std::string path = dir + "/" + LinkPinName(prog);
  std::string tmp = dir + "/tmp_" + LinkPinName(prog);
  unlink(tmp.c_str());  // left by a start that stopped right here
  if (bpf_link__pin(link.get(), tmp.c_str()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno ? errno : EINVAL;
    unlink(tmp.c_str());
    return SysResult::FromErrno(err, std::string("cannot pin ") + bpf_program__name(prog));
  }
  links->push_back(std::move(link));
  return SysResult::Ok();
}

// Puts every program of `skel` in force on `cgroup_fd`, pinning each
// attachment as <pin_dir>/link_<program>: the process hooks first, so that
// names from exec are kept before anything is judged by them; then `fill`
// writes the state; then each connection program goes into the attachment
// pinned there when there is one (the program is swapped inside it in one
// step, so there is no moment without a program; *took_over then says so),
// else into a new attachment.
SysResult AttachPrograms(kestrune_filter* skel, int cgroup_fd, const std::string& pin_dir,
                         const std::function<void()>& fill, std::vector<Link>* links,
                         bool* took_over) {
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
    if (!IsPinnedMatch(prog)) continue;
    // In place of an earlier filter's, in one step: the rules that load it
    // by path hold the program they loaded until they are replaced.
    std::string path = pin_dir + "/" + KS_HELD_MATCH_PIN;
    std::string tmp = pin_dir + "/tmp_" + KS_HELD_MATCH_PIN;
    unlink(tmp.c_str());
    if (bpf_program__pin(prog, tmp.c_str()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      unlink(tmp.c_str());
      return SysResult::FromErrno(err, "cannot pin " + path);
    }
  }
  bpf_object__for_each_program(prog, skel->obj) {
    if (bpf_program__type(prog) != BPF_PROG_TYPE_TRACING || !IsAttached(prog)) continue;
    if (SysResult r = AttachTracepoint(prog, pin_dir, links); !r.ok()) return r;
  }
  if (fill) fill();
  bpf_object__for_each_program(prog, skel->obj) {
    if (bpf_program__type(prog) == BPF_PROG_TYPE_TRACING) continue;  // done, or the owner walk
    if (IsPinnedMatch(prog)) continue;                               // pinned above
    std::string path = pin_dir + "/" + LinkPinName(prog);
    if (Exists(path)) {
      Link link(bpf_link__open(path.c_str()));
      if (link == nullptr || bpf_link__update_program(link.get(), prog) != 0) {
        int err = errno;
        return SysResult::Fail(err ? err : EINVAL,
                               "cannot take over " + path + ": " + strerror(err));
      }
      *took_over = true;
      links->push_back(std::move(link));
      continue;
    }
    Link link(bpf_program__attach_cgroup(prog, cgroup_fd));
    if (link == nullptr || bpf_link__pin(link.get(), path.c_str()) != 0) {
      int err = errno;
      // Not pinned: closing its only descriptor detaches it.
      return SysResult::Fail(
          err ? err : EINVAL,
          std::string("cannot attach ") + bpf_program__name(prog) + ": " + strerror(err));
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

  // A failed attach lets go of every piece it made (Release), as a crash
  // would; the steps' own owners have undone what they added by then.
  SysResult Attach(const KernelFilterOptions& options, AttachOutcome* outcome) override {
    *outcome = AttachOutcome::kFresh;
    if (skel_ != nullptr) return SysResult::Fail(EALREADY, "already attached");
    if (geteuid() != 0) return SysResult::Fail(EPERM, "not root");
    SysResult r = AttachSteps(options, outcome);
    options_.fill = nullptr;  // called; it may capture what does not outlive the attach
    if (!r.ok()) {
      Release();
      *outcome = AttachOutcome::kFresh;
    }
    return r;
  }

  static bool NameKey(const std::string& name, ks_name_key* key) {
    if (name.size() >= KS_NAME_LEN) return false;
    memcpy(key->name, name.data(), name.size());
    return true;
  }

  SysResult SetConfig(const ks_config& config) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    tables_->Purge(NowNs(), false);
    uint32_t zero = 0;
    return Result(bpf_map_update_elem(bpf_map__fd(skel_->maps.ks_config), &zero, &config, BPF_ANY));
  }

  SysResult SetNameRules(const std::string& name, const std::vector<ks_rule>& rules) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    if (name.size() >= KS_NAME_LEN) return SysResult::Fail(EINVAL);
    return Errno(tables_->Replace(name, rules, NowNs()));
  }

  SysResult AddNameRule(const std::string& name, const ks_rule& rule) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    if (name.empty() || name.size() >= KS_NAME_LEN) return SysResult::Fail(EINVAL);
    return Errno(tables_->Add(name, rule, NowNs()));
  }

  SysResult DeleteNameRule(const std::string& name, uint32_t id) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    return Errno(tables_->Remove(name, id, NowNs()));
  }

  SysResult ListNames(std::vector<std::string>* names) override {
    names->clear();
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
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
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    uint32_t key = static_cast<uint32_t>(pid);
    return Result(bpf_map_update_elem(bpf_map__fd(skel_->maps.ks_procs), &key, &proc, BPF_ANY));
  }

  SysResult DeleteProc(int32_t pid) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    uint32_t key = static_cast<uint32_t>(pid);
    return Result(bpf_map_delete_elem(bpf_map__fd(skel_->maps.ks_procs), &key));
  }

  SysResult ListProcs(std::vector<int32_t>* pids) override {
    pids->clear();
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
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

  SysResult ReadHits(std::map<uint32_t, ks_hits>* hits) override {
    hits->clear();
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return SysResult::Fail(EINVAL);
    int fd = bpf_map__fd(skel_->maps.ks_hits);
    std::vector<ks_hits> each(static_cast<size_t>(cpus));
    for (uint32_t id : Keys<uint32_t>(fd)) {
      if (bpf_map_lookup_elem(fd, &id, each.data()) != 0) continue;  // removed meanwhile
      ks_hits sum{};
      for (const ks_hits& h : each) {
        sum.count += h.count;
        sum.last_ns = std::max(sum.last_ns, h.last_ns);
      }
      (*hits)[id] = sum;
    }
    return SysResult::Ok(static_cast<long>(hits->size()));
  }

  SysResult SetNameAnswer(const std::string& name, bool blocked) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    ks_name_key key{};
    if (!NameKey(name, &key)) return SysResult::Fail(EINVAL);
    ks_answer a{};
    a.blocked = blocked ? 1 : 0;
    return Result(bpf_map_update_elem(bpf_map__fd(skel_->maps.ks_answers), &key, &a, BPF_ANY));
  }

  SysResult DeleteNameAnswer(const std::string& name) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    ks_name_key key{};
    if (!NameKey(name, &key)) return SysResult::Fail(EINVAL);
    return Result(bpf_map_delete_elem(bpf_map__fd(skel_->maps.ks_answers), &key));
  }

  SysResult SetProcAnswer(int32_t pid, bool blocked) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    uint32_t key = static_cast<uint32_t>(pid);
    ks_answer a{};
    a.blocked = blocked ? 1 : 0;
    return Result(
        bpf_map_update_elem(bpf_map__fd(skel_->maps.ks_proc_answers), &key, &a, BPF_ANY));
  }

  SysResult ClearAnswers() override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    int names = bpf_map__fd(skel_->maps.ks_answers);
    for (const ks_name_key& k : Keys<ks_name_key>(names)) bpf_map_delete_elem(names, &k);
    int procs = bpf_map__fd(skel_->maps.ks_proc_answers);
    for (uint32_t pid : Keys<uint32_t>(procs)) bpf_map_delete_elem(procs, &pid);
    return SysResult::Ok();
  }

  SysResult FindHeldFlow(const ks_held_key& key, ks_held* out) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    return Result(bpf_map_lookup_elem(bpf_map__fd(skel_->maps.ks_held_flows), &key, out));
  }

  SysResult SetHeldFlow(const ks_held_key& key, const ks_held& held) override {
    if (skel_ == nullptr) return SysResult::Fail(EBADF);
    return Result(
        bpf_map_update_elem(bpf_map__fd(skel_->maps.ks_held_flows), &key, &held, BPF_ANY));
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
    if (was_attached) {
      RemovePinFolder(ReplacementPinDir(options_.pin_dir));
      RemovePinFolder(options_.pin_dir);
    }
    return first_error ? SysResult::Fail(first_error) : SysResult::Ok();
  }

  void Release() override {
    ring_.reset();
    links_.clear();
    tables_.reset();  // writes through the maps of skel_
    writer_.reset();
    skel_.reset();
    cgroup_fd_.reset();
    attached_ = false;
  }

  SysResult Unload(const KernelFilterOptions& options) override {
    if (skel_ != nullptr) return SysResult::Fail(EALREADY, "this filter is attached");
    if (geteuid() != 0) return SysResult::Fail(EPERM, "not root");
    std::string next = ReplacementPinDir(options.pin_dir);
    if (!IsFs(kBpfFs, BPF_FS_MAGIC) || (!Exists(options.pin_dir) && !Exists(next))) {
      return SysResult::Ok(0);
    }
    // A filter that runs holds the folder's lock; its programs are its own
    // to detach. A folder that is gone has no filter.
    UniqueFd cgroup;
    if (SysResult r = TakeCgroup(options.cgroup_path, &cgroup); !r.ok() && r.error == EBUSY) {
      return SysResult::Fail(EBUSY,
                             "a filter is running for " + options.cgroup_path + "; stop it first");
    }
    long detached = 0;
    SysResult first_failure = SysResult::Ok();
    for (const std::string& dir : {next, options.pin_dir}) {
      SysResult r = DetachPinned(dir, &detached);
      if (first_failure.ok() && !r.ok()) first_failure = r;
      // Removing the pins also frees what could not be detached once no
      // process holds it.
      RemovePinFolder(dir);
    }
    return first_failure.ok() ? SysResult::Ok(detached) : first_failure;
  }

 private:
  // The cgroup folder's lock is held from the first step on, so no other
  // filter changes the pin folders meanwhile; the pieces are the filter's
  // own as they are made (the maps can be written from the load on, for
  // `options.fill`), and Attach lets them go when a step fails.
  SysResult AttachSteps(const KernelFilterOptions& options, AttachOutcome* outcome) {
    if (SysResult r = TakeCgroup(options.cgroup_path, &cgroup_fd_); !r.ok()) return r;
    if (SysResult r = EnsureBpfFs(); !r.ok()) return r;
    options_ = options;
    std::string next = ReplacementPinDir(options.pin_dir);
    if (Exists(next)) {
      if (SysResult r = FinishReplacement(next, options.pin_dir); !r.ok()) return r;
    }
    if (SysResult r = OpenPrograms(options.pin_dir, options.pid_ns_ino, &skel_); !r.ok()) return r;
    std::string stamp = LayoutStamp(skel_.get());
    std::string why = FolderEntries(options.pin_dir).empty()
                          ? std::string()
                          : WhyNotReusable(skel_.get(), options.pin_dir, stamp);
    if (!why.empty() && !HasLinks(options.pin_dir)) {
      // Maps of another layout that nothing attached uses (a start that
      // failed before attaching): nothing is in force to replace.
      RemovePinFolder(options.pin_dir);
      why.clear();
    }
    if (!why.empty()) return Replace(options, stamp, outcome);
    return AttachInPlace(options, stamp, outcome);
  }

  // A fresh start, or the takeover of pins of this layout: the maps pinned
  // in the folder are reused, the hooks renamed over theirs and the
  // connection programs swapped into their attachments.
  SysResult AttachInPlace(const KernelFilterOptions& options, const std::string& stamp,
                          AttachOutcome* outcome) {
    bool pinned_before = Exists(options.pin_dir);
    if (int err = MakeDirs(options.pin_dir); err != 0) {
      return SysResult::FromErrno(err, "cannot make " + options.pin_dir);
    }
    PinUndo undo(options.pin_dir, !pinned_before);
    if (SysResult r = LoadPrograms(skel_.get()); !r.ok()) return r;
    // Generations and digest ids an earlier filter used (none in fresh
    // maps) are not given again; what it wrote goes after the fill.
    AdoptTables();
    bool swapped = false;
    SysResult r = AttachPrograms(skel_.get(), cgroup_fd_.get(), options.pin_dir, options.fill,
                                 &links_, &swapped);
    if (!r.ok()) return r;
    SweepForeign();
    if (r = OpenRing(); !r.ok()) return r;
    // Pins from a build before stamps get this one's.
    if (r = WriteStamp(options.pin_dir, stamp); !r.ok()) return r;
    undo.Commit();
    attached_ = true;
    *outcome = swapped ? AttachOutcome::kTookOver : AttachOutcome::kFresh;
    OwnExistingSockets();
    return SysResult::Ok();
  }

  // The takeover of pins of another layout, whose maps these programs cannot
  // use. The earlier set stays as it is until the new one is complete and in
  // force beside it, and a cgroup runs every program attached to it, a
  // connection passing only when all allow it; so at every step the old set,
  // or both (the stricter verdict of the two), or the new set judges, a
  // crash included:
  //   1. The new programs load with fresh maps pinned in `next`
  //      (ReplacementPinDir).
  //   2. Their hooks are attached beside the old ones, `fill` writes the
  //      state, their connection programs are attached beside the old ones,
  //      each attachment pinned in `next`; the owner walk runs.
  //   3. The stamp is written into `next`: from here it is complete.
  //   4. The old attachments are detached and the old pins removed.
  //   5. `next` is renamed to `pin_dir`.
  // A start that finds `next` finishes the job first (FinishReplacement):
  // without a stamp (stopped in 1-2) `next` goes and the old set stays; with
  // one (stopped in 4-5), steps 4 and 5 are done again.
  SysResult Replace(const KernelFilterOptions& options, const std::string& stamp,
                    AttachOutcome* outcome) {
    using Step = KernelFilterOptions::Step;
    std::string next = ReplacementPinDir(options.pin_dir);
    if (int err = MakeDirs(next); err != 0) return SysResult::FromErrno(err, "cannot make " + next);
    PinUndo undo(next, /*made=*/true);
    bpf_map* map;
    bpf_object__for_each_map(map, skel_->obj) {
      if (bpf_map__pin_path(map) == nullptr) continue;
      std::string path = next + "/" + bpf_map__name(map);
      if (int err = bpf_map__set_pin_path(map, path.c_str()); err != 0) {
        return SysResult::FromErrno(-err, "cannot pin " + path);
      }
    }
    if (SysResult r = LoadPrograms(skel_.get()); !r.ok()) return r;
    AdoptTables();  // fresh maps
    if (options.interrupt_after == Step::kNewPinned) {
      undo.Commit();
      return Interrupted("loading the new programs");
    }
    bool unused = false;
    SysResult r =
        AttachPrograms(skel_.get(), cgroup_fd_.get(), next, options.fill, &links_, &unused);
    if (!r.ok()) return r;
    if (r = OpenRing(); !r.ok()) return r;
    // Before the old set goes, so that the sockets that exist have owners in
    // the new one's storage.
    OwnExistingSockets();
    if (r = WriteStamp(next, stamp); !r.ok()) return r;
    undo.Commit();
    if (options.interrupt_after == Step::kNewInForce)
      return Interrupted("attaching the new programs");
    if (r = PutInPlace(next, options.pin_dir, options.interrupt_after); !r.ok()) return r;
    attached_ = true;
    *outcome = AttachOutcome::kReplaced;
    return SysResult::Ok();
  }

  SysResult OpenRing() {
    ring_.reset(ring_buffer__new(bpf_map__fd(skel_->maps.ks_events), &LinuxKernelFilter::OnEvent,
                                 this, nullptr));
    return ring_ != nullptr ? SysResult::Ok()
                            : SysResult::FromErrno(errno, "cannot read the event ring");
  }

  static int OnEvent(void* ctx, void* data, size_t size) {
    auto* self = static_cast<LinuxKernelFilter*>(ctx);
    if (size < sizeof(ks_event) || self->on_event_ == nullptr) return 0;
    ks_event e;
    memcpy(&e, data, sizeof e);
    (*self->on_event_)(e);
    return 0;
  }

  static SysResult Result(int rc) { return rc == 0 ? SysResult::Ok() : SysResult::Fail(errno); }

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

  // The rule maps through their descriptors.
  class MapWriter : public RuleMapWriter {
   public:
    explicit MapWriter(kestrune_filter* skel) : skel_(skel) {}
    int Update(Map map, const void* key, const void* value) override {
      if (map == kHits) {
        // One value for each possible CPU.
        int cpus = libbpf_num_possible_cpus();
        if (cpus <= 0) return EINVAL;
        std::vector<ks_hits> each(static_cast<size_t>(cpus), *static_cast<const ks_hits*>(value));
        return bpf_map_update_elem(Fd(map), key, each.data(), BPF_ANY) == 0 ? 0 : errno;
      }
      return bpf_map_update_elem(Fd(map), key, value, BPF_ANY) == 0 ? 0 : errno;
    }
    int Delete(Map map, const void* key) override {
      return bpf_map_delete_elem(Fd(map), key) == 0 || errno == ENOENT ? 0 : errno;
    }
    int Fd(Map map) const {
      switch (map) {
        case kNames:
          return bpf_map__fd(skel_->maps.ks_names);
        case kRules:
          return bpf_map__fd(skel_->maps.ks_rules);
        case kRanges:
          return bpf_map__fd(skel_->maps.ks_ranges);
        case kDigests:
          return bpf_map__fd(skel_->maps.ks_digests);
        case kHits:
          return bpf_map__fd(skel_->maps.ks_hits);
      }
      return -1;
    }

   private:
    kestrune_filter* skel_;
  };

  static SysResult Errno(int err) { return err == 0 ? SysResult::Ok() : SysResult::Fail(err); }

  // Every key of map `fd` (of `KeySize` bytes), in the map's order.
  template <typename Key>
  static std::vector<Key> Keys(int fd) {
    std::vector<Key> keys;
    Key key{}, next{};
    const void* prev = nullptr;
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
      keys.push_back(next);
      key = next;
      prev = &key;
    }
    return keys;
  }

  // The loader's tables for the maps as loaded: above the generations and
  // digest ids that an earlier filter's elements use.
  void AdoptTables() {
    writer_ = std::make_unique<MapWriter>(skel_.get());
    tables_ = std::make_unique<RuleTables>(writer_.get());
    uint32_t max_gen = 0, max_digest = 0;
    int names_fd = bpf_map__fd(skel_->maps.ks_names);
    for (const ks_name_key& k : Keys<ks_name_key>(names_fd)) {
      ks_name_value v{};
      if (bpf_map_lookup_elem(names_fd, &k, &v) != 0) continue;
      max_gen = std::max({max_gen, v.gen, v.range_gen});
    }
    for (const ks_rule_key& k : Keys<ks_rule_key>(bpf_map__fd(skel_->maps.ks_rules))) {
      max_gen = std::max(max_gen, k.gen);
    }
    for (const ks_range_key& k : Keys<ks_range_key>(bpf_map__fd(skel_->maps.ks_ranges))) {
      max_gen = std::max(max_gen, k.gen);
    }
    int digests_fd = bpf_map__fd(skel_->maps.ks_digests);
    for (const ks_digest_key& k : Keys<ks_digest_key>(digests_fd)) {
      uint32_t id = 0;
      if (bpf_map_lookup_elem(digests_fd, &k, &id) == 0) max_digest = std::max(max_digest, id);
    }
    tables_->Adopt(max_gen, max_digest);
  }

  // After the fill of maps taken over: what an earlier filter wrote that
  // this one did not goes (a millisecond later, as any replaced element).
  void SweepForeign() {
    uint64_t now = NowNs();
    for (const ks_rule_key& k : Keys<ks_rule_key>(bpf_map__fd(skel_->maps.ks_rules))) {
      if (!tables_->OwnsRuleKey(k)) tables_->DeleteLater(RuleMapWriter::kRules, &k, now);
    }
    for (const ks_range_key& k : Keys<ks_range_key>(bpf_map__fd(skel_->maps.ks_ranges))) {
      if (!tables_->OwnsRangeKey(k)) tables_->DeleteLater(RuleMapWriter::kRanges, &k, now);
    }
    int digests_fd = bpf_map__fd(skel_->maps.ks_digests);
    for (const ks_digest_key& k : Keys<ks_digest_key>(digests_fd)) {
      uint32_t id = 0;
      if (bpf_map_lookup_elem(digests_fd, &k, &id) != 0 || !tables_->OwnsDigest(k, id)) {
        tables_->DeleteLater(RuleMapWriter::kDigests, &k, now);
      }
    }
    // Counters of rules this filter has not: they start again with it.
    int hits_fd = bpf_map__fd(skel_->maps.ks_hits);
    for (uint32_t id : Keys<uint32_t>(hits_fd)) {
      if (!tables_->OwnsHits(id)) bpf_map_delete_elem(hits_fd, &id);
    }
  }

  KernelFilterOptions options_;
  // Released in reverse order of their making (see Release).
  UniqueFd cgroup_fd_;
  Skeleton skel_;
  std::vector<Link> links_;
  Ring ring_;
  bool attached_ = false;
  std::unique_ptr<MapWriter> writer_;
  std::unique_ptr<RuleTables> tables_;  // made when the programs load
  const std::function<void(const ks_event&)>* on_event_ = nullptr;
};

}  // namespace

std::unique_ptr<KernelFilter> NewKernelFilter() { return std::make_unique<LinuxKernelFilter>(); }

std::string ReplacementPinDir(const std::string& pin_dir) { return pin_dir + "%next"; }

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
