// The kernel side's lifecycle on the real kernel: what a failed attach
// leaves, what a release keeps and what a detach removes, and the takeover
// of pins that a build of another layout left, crashes on the way included.

#include <bpf/bpf.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>
#include <time.h>
#include <string.h>

#include <map>
#include <vector>
#include <set>
#include <string>

#include "kext_standin/live/cgroup_testing.h"
#include "platform/bpf/kernel_filter.h"
#include "platform/process/exec_name.h"

namespace kestrune {
namespace {

using Step = KernelFilterOptions::Step;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    closedir(d);
  }
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Stamp(const std::string& dir) {
  char buf[64];
  ssize_t n = readlink((dir + "/layout").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The link ids of the attachments pinned in `dir`.
std::set<uint32_t> PinnedLinkIds(const std::string& dir) {
  std::set<uint32_t> ids;
  for (const std::string& name : Entries(dir)) {
    if (name.rfind("link_", 0) != 0) continue;
    int fd = bpf_obj_get((dir + "/" + name).c_str());
    bpf_link_info info{};
    uint32_t len = sizeof info;
    if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0) ids.insert(info.id);
    if (fd >= 0) close(fd);
  }
  return ids;
}

// The ids of the programs attached to cgroup folder `path`, of every kind.
std::set<uint32_t> AttachedProgramIds(const std::string& path) {
  std::set<uint32_t> ids;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int t = 0; t < __MAX_BPF_ATTACH_TYPE && fd >= 0; ++t) {
    uint32_t prog_ids[64], n = 64, flags = 0;
    if (bpf_prog_query(fd, static_cast<bpf_attach_type>(t), 0, &flags, prog_ids, &n) == 0) {
      ids.insert(prog_ids, prog_ids + n);
    }
  }
  if (fd >= 0) close(fd);
  return ids;
}

// Whether no attachment of `ids` exists any more (the kernel frees a link a
// moment after its last reference goes).
bool AllGone(const std::set<uint32_t>& ids) {
  for (int round = 0; round < 200; ++round) {
    bool any = false;
    for (uint32_t id : ids) {
      int fd = bpf_link_get_fd_by_id(id);
      if (fd >= 0) {
        close(fd);
        any = true;
      }
    }
    if (!any) return true;
    usleep(10000);
  }
  return false;
}

// Filtering on, every outgoing connection blocked: a verdict that does not
// depend on how the programs name a process.
ks_config BlockAllOut() {
  ks_config c{};
  c.enabled = 1;
  c.block_all_out = 1;
  return c;
}

KernelFilterOptions Options(const TestCgroup& cg, KernelFilter* filter,
                            Step interrupt = Step::kNone) {
  KernelFilterOptions o{cg.path(), cg.pin_dir()};
  o.fill = [filter] { ASSERT_TRUE(filter->SetConfig(BlockAllOut()).ok()); };
  o.interrupt_after = interrupt;
  return o;
}

// A child in the cgroup (in a network namespace of its own, so nothing it
// sends can leave it) that connects over and over until told to stop, then
// reports how many connects were not refused by the programs.
class Connector {
 public:
  explicit Connector(const TestCgroup& cg) {
    if (pipe(ready_) != 0 || pipe(stop_) != 0 || pipe(result_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (!cg.Join() || unshare(CLONE_NEWNET) != 0) _exit(99);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      long counts[2] = {0, 0};  // tries, not refused
      pollfd p{stop_[0], POLLIN, 0};
      for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno != EPERM) {
          ++counts[1];
        }
        close(fd);
        if (++counts[0] == 100 && write(ready_[1], "r", 1) != 1) _exit(98);
        if (counts[0] % 16 == 0 && poll(&p, 1, 0) == 1) break;
      }
      _exit(write(result_[1], counts, sizeof counts) == sizeof counts ? 0 : 97);
    }
    char c;
    ok_ = pid_ > 0 && read(ready_[0], &c, 1) == 1;
  }
  ~Connector() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int* p : {ready_, stop_, result_}) {
      close(p[0]);
      close(p[1]);
    }
  }
  bool ok() const { return ok_; }
  // Stops it; *tries and *through get its counts.
  bool Stop(long* tries, long* through) {
    long counts[2];
    if (write(stop_[1], "s", 1) != 1 || read(result_[0], counts, sizeof counts) != sizeof counts) {
      return false;
    }
    *tries = counts[0];
    *through = counts[1];
    return true;
  }

 private:
  int ready_[2] = {-1, -1}, stop_[2] = {-1, -1}, result_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(KernelFilterTest, AFailedAttachLeavesOnlyWhatWasThereBefore) {
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  KernelFilterOptions options{cg.path(), cg.pin_dir()};
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  AttachOutcome found = AttachOutcome::kTookOver;
  SysResult r = filter->Attach(options, &found);
  ASSERT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(found, AttachOutcome::kFresh);
  EXPECT_EQ(cg.AttachedPrograms(), 10u);
  filter->Release();
  // Where one program's attachment is pinned, something that is no
  // attachment: the takeover of that one fails after the others have been
  // swapped in place.
  std::string foreign = cg.pin_dir() + "/link_ks_egress";
  ASSERT_EQ(unlink(foreign.c_str()), 0);
  int map = bpf_map_create(BPF_MAP_TYPE_ARRAY, "ks_foreign", 4, 4, 1, nullptr);
  ASSERT_GE(map, 0);
  ASSERT_EQ(bpf_obj_pin(map, foreign.c_str()), 0);
  close(map);
  std::set<std::string> before = Entries(cg.pin_dir());

  r = filter->Attach(options, &found);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message.find("cannot take over " + foreign), std::string::npos) << r.message;
  EXPECT_EQ(cg.AttachedPrograms(), 9u);
  EXPECT_EQ(Entries(cg.pin_dir()), before);
  // The folder is free again: the lock went with the failed attach.
  ASSERT_EQ(unlink(foreign.c_str()), 0);
  r = filter->Attach(options, &found);
  ASSERT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(found, AttachOutcome::kTookOver);
  EXPECT_EQ(cg.AttachedPrograms(), 10u);

  // Released, the programs stay; the next filter takes them over and its
  // Detach removes everything, the folder included.
  filter->Release();
  EXPECT_EQ(cg.AttachedPrograms(), 10u);
  std::unique_ptr<KernelFilter> next = NewKernelFilter();
  r = next->Attach(options, &found);
  ASSERT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(found, AttachOutcome::kTookOver);
  EXPECT_EQ(cg.AttachedPrograms(), 10u);
  EXPECT_EQ(filter->Unload(options).error, EBUSY);
  EXPECT_EQ(cg.AttachedPrograms(), 10u);
  EXPECT_TRUE(next->Detach().ok());
  EXPECT_EQ(cg.AttachedPrograms(), 0u);
  EXPECT_FALSE(Exists(cg.pin_dir()));
  EXPECT_TRUE(next->Detach().ok());
}

// Pins an earlier build left, as this build finds them: its stamp changed,
// no stamp (a build before stamps) with a map of another shape, or no stamp
// with every shape equal. While the next filter attaches, a child in the
// cgroup connects in a loop: every connect is refused, so no moment passed
// with neither set in force.
TEST(KernelFilterTest, PinsOfAnotherLayoutAreReplacedWithoutAGap) {
  struct Case {
    const char* what;
    void (*change)(const std::string& pin_dir);
    AttachOutcome want;
  };
  const Case cases[] = {
      {"the stamp differs",
       [](const std::string& dir) {
         ASSERT_EQ(unlink((dir + "/layout").c_str()), 0);
         ASSERT_EQ(symlink("0123456789abcdef", (dir + "/layout").c_str()), 0);
       },
       AttachOutcome::kReplaced},
      {"no stamp, a map's value size differs",
       [](const std::string& dir) {
         ASSERT_EQ(unlink((dir + "/layout").c_str()), 0);
         // The earlier programs keep their own map; the pin is what tells.
         ASSERT_EQ(unlink((dir + "/ks_stats").c_str()), 0);
         int map = bpf_map_create(BPF_MAP_TYPE_ARRAY, "ks_stats", 4, 4, KS_STAT_COUNT, nullptr);
         ASSERT_GE(map, 0);
         ASSERT_EQ(bpf_obj_pin(map, (dir + "/ks_stats").c_str()), 0);
         close(map);
       },
       AttachOutcome::kReplaced},
      {"no stamp, the same shapes",
       [](const std::string& dir) { ASSERT_EQ(unlink((dir + "/layout").c_str()), 0); },
       AttachOutcome::kTookOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCgroup cg;
    if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
    std::unique_ptr<KernelFilter> earlier = NewKernelFilter();
    AttachOutcome found;
    SysResult r = earlier->Attach(Options(cg, earlier.get()), &found);
    ASSERT_TRUE(r.ok()) << r.ToString();
    earlier->Release();
    std::string stamp = Stamp(cg.pin_dir());
    ASSERT_EQ(stamp.size(), 16u);
    std::set<uint32_t> old_links = PinnedLinkIds(cg.pin_dir());
    std::set<uint32_t> old_programs = AttachedProgramIds(cg.path());
    ASSERT_EQ(old_links.size(), 13u);
    ASSERT_EQ(old_programs.size(), 10u);
    c.change(cg.pin_dir());

    Connector connector(cg);
    ASSERT_TRUE(connector.ok());
    std::unique_ptr<KernelFilter> filter = NewKernelFilter();
    r = filter->Attach(Options(cg, filter.get()), &found);
    long tries = 0, through = -1;
    ASSERT_TRUE(connector.Stop(&tries, &through));
    ASSERT_TRUE(r.ok()) << r.ToString();
    EXPECT_EQ(found, c.want);
    EXPECT_EQ(through, 0) << "of " << tries << " connects";
    EXPECT_GT(tries, 100);

    // The new programs alone are attached and pinned, with this build's
    // stamp, and nothing is left of the replacement.
    EXPECT_EQ(cg.AttachedPrograms(), 10u);
    std::set<uint32_t> now = AttachedProgramIds(cg.path());
    for (uint32_t id : old_programs) EXPECT_EQ(now.count(id), 0u) << "program " << id;
    EXPECT_EQ(Stamp(cg.pin_dir()), stamp);
    EXPECT_FALSE(Exists(ReplacementPinDir(cg.pin_dir())));
    std::set<uint32_t> links = PinnedLinkIds(cg.pin_dir());
    EXPECT_EQ(links.size(), 13u);
    if (c.want == AttachOutcome::kReplaced) {
      // The earlier attachments, the process hooks' too, are gone.
      EXPECT_TRUE(AllGone(old_links));
      for (uint32_t id : old_links) EXPECT_EQ(links.count(id), 0u) << "link " << id;
    } else {
      // Swapped in place: the connection programs' attachments are the same.
      size_t kept = 0;
      for (uint32_t id : old_links) kept += links.count(id);
      EXPECT_EQ(kept, 10u);
    }
    EXPECT_TRUE(filter->Detach().ok());
    EXPECT_EQ(cg.AttachedPrograms(), 0u);
  }
}

// A replacement that stops part way (as a crash would) leaves the old set,
// or both, or the new set in force, and the next start finishes it.
TEST(KernelFilterTest, AnInterruptedReplacementIsFinishedByTheNextStart) {
  struct Case {
    Step step;
    uint32_t attached;  // programs in force once it stopped
    AttachOutcome next_finds;
  };
  const Case cases[] = {
      // The new set loaded, not attached: the next start removes it and
      // replaces the old set itself.
      {Step::kNewPinned, 10, AttachOutcome::kReplaced},
      // Both sets in force: the next start removes the old one and takes
      // over the new one, of its own layout.
      {Step::kNewInForce, 20, AttachOutcome::kTookOver},
      // The old set gone, the new one not yet in its place.
      {Step::kOldRemoved, 10, AttachOutcome::kTookOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    TestCgroup cg;
    if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
    std::unique_ptr<KernelFilter> earlier = NewKernelFilter();
    AttachOutcome found;
    ASSERT_TRUE(earlier->Attach(Options(cg, earlier.get()), &found).ok());
    earlier->Release();
    std::string stamp = Stamp(cg.pin_dir());
    std::set<uint32_t> old_links = PinnedLinkIds(cg.pin_dir());
    std::set<uint32_t> old_programs = AttachedProgramIds(cg.path());
    ASSERT_EQ(unlink((cg.pin_dir() + "/layout").c_str()), 0);
    ASSERT_EQ(symlink("0123456789abcdef", (cg.pin_dir() + "/layout").c_str()), 0);

    std::unique_ptr<KernelFilter> stopped = NewKernelFilter();
    SysResult r = stopped->Attach(Options(cg, stopped.get(), c.step), &found);
    EXPECT_EQ(r.error, EINTR) << r.ToString();
    EXPECT_EQ(cg.AttachedPrograms(), c.attached);

    std::unique_ptr<KernelFilter> next = NewKernelFilter();
    r = next->Attach(Options(cg, next.get()), &found);
    ASSERT_TRUE(r.ok()) << r.ToString();
    EXPECT_EQ(found, c.next_finds);
    EXPECT_EQ(cg.AttachedPrograms(), 10u);
    std::set<uint32_t> now = AttachedProgramIds(cg.path());
    for (uint32_t id : old_programs) EXPECT_EQ(now.count(id), 0u) << "program " << id;
    EXPECT_TRUE(AllGone(old_links));
    EXPECT_EQ(Stamp(cg.pin_dir()), stamp);
    EXPECT_FALSE(Exists(ReplacementPinDir(cg.pin_dir())));
    EXPECT_EQ(PinnedLinkIds(cg.pin_dir()).size(), 13u);
    next->Release();
  }
  // An unload also removes what an interrupted replacement left beside.
  TestCgroup cg;
  std::unique_ptr<KernelFilter> earlier = NewKernelFilter();
  AttachOutcome found;
  KernelFilterOptions options = Options(cg, earlier.get());
  ASSERT_TRUE(earlier->Attach(options, &found).ok());
  earlier->Release();
  ASSERT_EQ(unlink((cg.pin_dir() + "/layout").c_str()), 0);
  ASSERT_EQ(symlink("0123456789abcdef", (cg.pin_dir() + "/layout").c_str()), 0);
  std::unique_ptr<KernelFilter> stopped = NewKernelFilter();
  EXPECT_EQ(stopped->Attach(Options(cg, stopped.get(), Step::kNewInForce), &found).error, EINTR);
  EXPECT_EQ(cg.AttachedPrograms(), 20u);
  SysResult r = stopped->Unload(options);
  EXPECT_EQ(r.value, 20) << r.ToString();
  EXPECT_EQ(cg.AttachedPrograms(), 0u);
  EXPECT_FALSE(Exists(cg.pin_dir()));
  EXPECT_FALSE(Exists(ReplacementPinDir(cg.pin_dir())));
}


// The name the programs give this test program's processes: the one they
// derive from the executable and the command name at its exec.
std::string OwnExecName() {
  char comm[KS_EXEC_NAME_LEN] = {};
  FILE* f = fopen("/proc/self/comm", "r");
  if (f != nullptr) {
    if (fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
    fclose(f);
  }
  comm[strcspn(comm, "\n")] = '\0';
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string file = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  char base[KS_EXEC_NAME_LEN] = {};
  snprintf(base, sizeof base, "%s", file.substr(file.rfind('/') + 1).c_str());
  char out[KS_EXEC_NAME_LEN];
  ks_exec_name(comm, base, out);
  return out;
}

// At the maps' capacity a set of rules is refused whole, with ENOSPC, and
// the programs go on judging with the rules they had.
TEST(KernelFilterTest, ASetBeyondTheMapsCapacityIsRefusedWhole) {
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  AttachOutcome found;
  ASSERT_TRUE(filter->Attach({cg.path(), cg.pin_dir()}, &found).ok());
  ks_config list{};
  list.enabled = 1;
  ASSERT_TRUE(filter->SetConfig(list).ok());
  std::string own = OwnExecName();
  ks_rule any{};
  any.v4 = any.v6 = any.port = KS_ANY;
  any.id = any.order = 1;
  ASSERT_TRUE(filter->SetNameRules(own, {any}).ok());

  // More scanned rules (port ranges) than one name's chunks hold, and
  // another name's as many.
  std::vector<ks_rule> ranges;
  for (uint32_t i = 0; i < KS_MAX_RANGE_CHUNKS * KS_RANGES_PER_CHUNK + 1; ++i) {
    ks_rule r{};
    r.v4 = KS_ANY;
    r.v6 = KS_NEVER;
    r.port = KS_RANGE;
    r.plo = 1;
    r.phi = 8;  // port 9 is outside: none would match
    r.id = r.order = i + 2;
    ranges.push_back(r);
  }
  SysResult r = filter->SetNameRules(own, ranges);
  EXPECT_EQ(r.error, ENOSPC) << r.ToString();
  EXPECT_EQ(filter->SetNameRules("othername", ranges).error, ENOSPC);
  std::vector<std::string> names;
  ASSERT_TRUE(filter->ListNames(&names).ok());
  EXPECT_EQ(names, std::vector<std::string>{own});

  // The rule it had still blocks (list mode) every connect of the name.
  Connector c(cg);
  ASSERT_TRUE(c.ok());
  long tries = 0, through = 0;
  ASSERT_TRUE(c.Stop(&tries, &through));
  EXPECT_GT(tries, 0);
  EXPECT_EQ(through, 0);
  EXPECT_TRUE(filter->Detach().ok());
}

// Each rule counts the connections it decided: after a known number of
// connects, the rule that matched them has that count, the others none; a
// rule written again with its id keeps its count, a removed one has none.
TEST(KernelFilterTest, RulesCountTheConnectionsTheyDecided) {
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  AttachOutcome found;
  ASSERT_TRUE(filter->Attach({cg.path(), cg.pin_dir()}, &found).ok());
  ks_config list{};
  list.enabled = 1;
  ASSERT_TRUE(filter->SetConfig(list).ok());
  std::string own = OwnExecName();
  ks_rule other{};  // port 1 only: never the connects' (port 9)
  other.v4 = other.v6 = KS_ANY;
  other.port = KS_RANGE;
  other.plo = other.phi = 1;
  other.id = other.order = 7;
  ks_rule any{};
  any.v4 = any.v6 = any.port = KS_ANY;
  any.id = any.order = 8;
  ASSERT_TRUE(filter->SetNameRules(own, {other, any}).ok());

  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long tries = 0, through = 0;
  {
    Connector c(cg);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Stop(&tries, &through));
  }
  EXPECT_EQ(through, 0);
  std::map<uint32_t, ks_hits> hits;
  ASSERT_TRUE(filter->ReadHits(&hits).ok());
  // A rule that decided nothing has no counter yet: a count of 0.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits.count(7), 0u);
  EXPECT_EQ(hits[8].count, static_cast<uint64_t>(tries));
  EXPECT_GE(hits[8].last_ns, static_cast<uint64_t>(t0.tv_sec) * 1000000000ull + t0.tv_nsec);

  // Written again (a full sync, a re-add): the count stays.
  ASSERT_TRUE(filter->SetNameRules(own, {other, any}).ok());
  ASSERT_TRUE(filter->AddNameRule(own, any).ok());
  ASSERT_TRUE(filter->ReadHits(&hits).ok());
  EXPECT_EQ(hits[8].count, static_cast<uint64_t>(tries));
  ASSERT_TRUE(filter->DeleteNameRule(own, 8).ok());
  ASSERT_TRUE(filter->ReadHits(&hits).ok());
  EXPECT_EQ(hits.count(8), 0u);
  EXPECT_TRUE(filter->Detach().ok());
}

// The elements of the pinned map `name` in `dir`.
size_t PinnedMapSize(const std::string& dir, const char* name, size_t key_size) {
  int fd = bpf_obj_get((dir + "/" + name).c_str());
  if (fd < 0) return SIZE_MAX;
  std::vector<char> key(key_size), next(key_size);
  size_t n = 0;
  const void* prev = nullptr;
  while (bpf_map_get_next_key(fd, prev, next.data()) == 0) {
    ++n;
    key = next;
    prev = key.data();
  }
  close(fd);
  return n;
}

// A filter that takes over the maps of an earlier one (same layout) ends up
// with its own rules only: what the earlier one wrote and it did not is
// swept (keys, chunks, digests, counters), and its generations and digest
// ids are not given again.
TEST(KernelFilterTest, ATakeoverInPlaceSweepsWhatTheEarlierFilterWrote) {
  TestCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << cg.skip_reason();
  auto rule = [](uint32_t id, int port, const char* digest) {
    ks_rule r{};
    r.v4 = r.v6 = KS_ANY;
    r.port = KS_RANGE;
    r.plo = static_cast<uint16_t>(port);
    r.phi = static_cast<uint16_t>(port < 1000 ? port : port + 10);  // >= 1000: scanned
    r.id = r.order = id;
    if (digest != nullptr) {
      r.has_digest = 1;
      memcpy(r.digest, digest, strlen(digest));
    }
    return r;
  };
  {
    std::unique_ptr<KernelFilter> earlier = NewKernelFilter();
    AttachOutcome found;
    ASSERT_TRUE(earlier->Attach({cg.path(), cg.pin_dir()}, &found).ok());
    ASSERT_TRUE(earlier->SetNameRules("gone", {rule(1, 22, "aaaa"), rule(2, 2000, nullptr)}).ok());
    ASSERT_TRUE(earlier->SetNameRules("kept", {rule(3, 80, "bbbb")}).ok());
    earlier->Release();
  }
  std::unique_ptr<KernelFilter> filter = NewKernelFilter();
  KernelFilterOptions o{cg.path(), cg.pin_dir()};
  KernelFilter* f = filter.get();
  o.fill = [f, &rule] {
    // As the engine's full sync: every name the kernel has, then its own.
    std::vector<std::string> names;
    ASSERT_TRUE(f->ListNames(&names).ok());
    for (const std::string& n : names) ASSERT_TRUE(f->SetNameRules(n, {}).ok());
    ASSERT_TRUE(f->SetNameRules("kept", {rule(7, 80, "cccc")}).ok());
  };
  AttachOutcome found;
  ASSERT_TRUE(filter->Attach(o, &found).ok());
  EXPECT_EQ(found, AttachOutcome::kTookOver);
  usleep(2000);  // past the grace of what was set aside
  ASSERT_TRUE(filter->SetConfig(ks_config{}).ok());  // deletes it
  std::vector<std::string> names;
  ASSERT_TRUE(filter->ListNames(&names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  // Rule 7: two keys for each family (every rule's, its digest's).
  EXPECT_EQ(PinnedMapSize(cg.pin_dir(), "ks_rules", sizeof(ks_rule_key)), 4u);
  EXPECT_EQ(PinnedMapSize(cg.pin_dir(), "ks_ranges", sizeof(ks_range_key)), 0u);
  EXPECT_EQ(PinnedMapSize(cg.pin_dir(), "ks_digests", sizeof(ks_digest_key)), 1u);
  std::map<uint32_t, ks_hits> hits;
  ASSERT_TRUE(filter->ReadHits(&hits).ok());
  // Nothing of the earlier filter's counters, and none yet for rule 7
  // (made at its first hit).
  EXPECT_TRUE(hits.empty());
  EXPECT_TRUE(filter->Detach().ok());
}

}  // namespace
}  // namespace kestrune
