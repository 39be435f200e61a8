#include "daemon/process_scanner.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "kext_client/sha1_digest.h"
#include "kext_client/utf8.h"
#include "platform/base/log.h"
#include "platform/process/exec_name.h"

namespace kestrune {
namespace {

constexpr int kProcTableName[4] = {kCTL_KERN, kKERN_PROC, kKERN_PROC_ALL, 0};
// 1 attempt and 1000 retries, one second apart.
constexpr int kFetchAttempts = 1001;
// A shutdown signal is looked for before every digest and once per this many
// records, so a scan of a large table stops within a fraction of a
// millisecond without a system call per process.
constexpr size_t kSignalCheckInterval = 64;
// The kernel's thread that starts every kernel thread.
constexpr int32_t kKernelThreadParent = 2;

void ListingFailed(int err) {
  // As perror("Failure calling sysctl") would write it.
  fprintf(stderr, "Failure calling sysctl: %s\n", strerror(err));
}

void CopyText(char* field, size_t width, std::string_view text) {
  size_t n = text.size() < width - 1 ? text.size() : width - 1;
  memcpy(field, text.data(), n);
}

// True when the last component of `path` begins with `command`.
bool NameMatches(std::string_view path, std::string_view command) {
  if (command.empty()) return false;
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.substr(0, command.size()) == command;
}

}  // namespace

void FillProcRecord(const KSProcInfo& info, kestrune_proc* record) {
  memset(record, 0, sizeof(*record));
  record->pid = static_cast<int32_t>(info.pid());
  CopyText(record->command, sizeof(record->command), info.command());
  CopyText(record->path, sizeof(record->path), info.filePath());
  if (info.fileHash()) CopyText(record->hash, sizeof(record->hash), *info.fileHash());
}

ProcessScanner::ProcessScanner(KestruneClient* client, ProcessTable* table, KernelQueue* queue,
                               FileStreams* streams, ShutdownLatch* latch)
    : client_(client), table_(table), queue_(queue), streams_(streams), latch_(latch) {}

size_t ProcessScanner::listAllProcesses(std::unique_ptr<kinfo_proc[]>* buffer) {
  size_t size = 0;
  SysResult r = table_->sysctl(kProcTableName, 4, nullptr, &size);
  if (!r.ok()) {
    ListingFailed(r.error);
    return 0;
  }
  size_t count = size / sizeof(kinfo_proc);
  buffer->reset(new (std::nothrow) kinfo_proc[count > 0 ? count : 1]);
  if (!*buffer) {
    ListingFailed(ENOMEM);
    return 0;
  }
  for (int attempt = 1;; ++attempt) {
    size_t len = size;
    r = table_->sysctl(kProcTableName, 4, buffer->get(), &len);
    if (r.ok()) return len / sizeof(kinfo_proc);
    if (attempt == kFetchAttempts) break;
    if (latch_->Sleep(1)) return 0;  // shutting down: the scan is abandoned
  }
  ListingFailed(r.error);
  return 0;
}

void ProcessScanner::watchProcesses(const kinfo_proc* list, size_t count,
                                    std::unordered_set<int32_t>* gone) {
  if (kq_ < 0) return;
  for (size_t i = 0; i < count; ++i) {
    KEvent change;
    change.ident = static_cast<uintptr_t>(static_cast<uint32_t>(list[i].kp_proc.p_pid));
    change.filter = kEVFILT_PROC;
    change.flags = kEV_ADD | kEV_CLEAR;
    change.fflags = kNOTE_EXIT | kNOTE_FORK | kNOTE_EXEC;
    // A process that has gone since the listing cannot be watched.
    SysResult r = queue_->kevent(kq_, &change, 1, nullptr, 0, nullptr);
    if (!r.ok() && r.error == ESRCH && gone != nullptr) gone->insert(list[i].kp_proc.p_pid);
  }
}

void ProcessScanner::scanProcesses(bool startup) { Scan(startup, {}); }

void ProcessScanner::FullRescan() { Scan(true, {}); }

std::optional<std::string> ProcessScanner::DigestOfRunning(int32_t pid) {
  ExecutableId before;
  if (!table_->ExecutableIdentity(pid, &before).ok()) return std::nullopt;
  auto hit = digests_.find(before);
  if (hit != digests_.end()) return hit->second;
  std::optional<std::string> digest =
      SHA1DigestOfFile(table_->ExecutableFile(pid), kDefaultDigestChunk, streams_);
  // The file read was the one the process ran before and after: an exec in
  // between would have left a digest of no exec of it.
  ExecutableId after;
  if (!digest || !table_->ExecutableIdentity(pid, &after).ok() || !(after == before)) {
    return std::nullopt;
  }
  if (digests_.size() >= kDigestCacheSize) digests_.clear();
  digests_.emplace(before, *digest);
  return digest;
}

void ProcessScanner::Scan(bool full, const std::unordered_set<int32_t>& execs) {
  std::unique_ptr<kinfo_proc[]> list;
  size_t count = listAllProcesses(&list);
  if (count == 0) return;
  std::unordered_set<int32_t> gone;
  watchProcesses(list.get(), count, &gone);
  for (size_t i = 0; i < count; ++i) {
    if (i % kSignalCheckInterval == 0 && latch_->Check()) return;
    int32_t pid = list[i].kp_proc.p_pid;
    if (gone.count(pid) != 0) {
      // Its end may already have been told (while nobody watched it): no
      // event will come for it, so it is not tracked, and no longer is.
      if (registry_.count(std::to_string(pid)) != 0) RemoveProcess(pid);
      continue;
    }
    if (!Track(list[i], execs.count(pid) != 0, full)) return;
  }
}

bool ProcessScanner::Track(const kinfo_proc& rec, bool exec, bool full) {
  int32_t pid = rec.kp_proc.p_pid;
  if (pid == 0) return true;
  // Kernel threads (kthreadd, pid 2, and its children) run no executable.
  if (pid == kKernelThreadParent || rec.kp_eproc.e_ppid == kKernelThreadParent) return true;
  // A tracked process changes its executable only by an exec, which is an
  // event of its own: only a full scan (at start, after lost events) looks
  // at the others again.
  if (!exec && !full && registry_.count(std::to_string(pid)) != 0) return true;
  char path_buf[kPROC_PIDPATHINFO_MAXSIZE];
  SysResult pr = table_->proc_pidpath(pid, path_buf, sizeof(path_buf));
  if (!pr.ok() || pr.value <= 0) return true;
  std::string_view path(path_buf, static_cast<size_t>(pr.value));
  std::string_view current = FieldText(rec.kp_proc.p_comm, sizeof(rec.kp_proc.p_comm));
  if (!IsValidUtf8(path) || !IsValidUtf8(current)) return true;
  // The name from exec: a process that renamed itself since goes by its
  // executable's file name.
  char comm[KS_EXEC_NAME_LEN] = {};
  char file[KS_EXEC_NAME_LEN] = {};
  memcpy(comm, current.data(), std::min(current.size(), sizeof comm - 1));
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  memcpy(file, base.data(), std::min(base.size(), sizeof file - 1));
  char named[KS_EXEC_NAME_LEN] = {};
  std::string told;
  if (kq_ >= 0 && queue_->ExecName(kq_, pid, &told)) {
    // The kernel's own name from the exec, as the queue saw it.
    memcpy(named, told.data(), std::min(told.size(), sizeof named - 1));
  } else {
    ks_exec_name(comm, file, named);
  }
  std::string_view command(named, strnlen(named, sizeof named));
  if (!IsValidUtf8(command)) return true;
  if (!NameMatches(path, command)) return true;
  std::string key = std::to_string(pid);
  auto it = registry_.find(key);
  if (it != registry_.end()) {
    KSProcInfo& info = *it->second;
    // Unchanged and not exec'd: no digest, no record.
    if (info.filePath() == path && !exec) return true;
    if (latch_->Check()) return false;
    info.setCommand(std::string(command));
    info.setFilePath(std::string(path));
    info.setFileHash(DigestOfRunning(pid));
    sendProcInfo(info);
    return true;
  }
  if (latch_->Check()) return false;
  auto info = std::make_unique<KSProcInfo>(pid, std::string(command), std::string(path));
  // A fork without an exec runs its parent's file: its digest comes from
  // the cache, keyed by that file, without reading it again.
  info->setFileHash(DigestOfRunning(pid));
  KSProcInfo& stored = *(registry_[key] = std::move(info));
  sendProcInfo(stored);
  return true;
}

void ProcessScanner::RemoveProcess(int32_t pid) {
  registry_.erase(std::to_string(pid));
  client_->removeProc(pid);
}

void ProcessScanner::handleProcessEvent(const KEvent& event) { handleProcessEvents(&event, 1); }

void ProcessScanner::handleProcessEvents(const KEvent* events, size_t count) {
  bool rescan = false;
  std::unordered_set<int32_t> execs;
  for (size_t i = 0; i < count; ++i) {
    if (events[i].filter != kEVFILT_PROC) continue;
    if (events[i].fflags & kNOTE_EXIT) {
      RemoveProcess(static_cast<int32_t>(events[i].ident));
    } else {
      rescan = true;
      if (events[i].fflags & kNOTE_EXEC) execs.insert(static_cast<int32_t>(events[i].ident));
    }
  }
  // A process that exec'd has no digest in the filter until it is sent
  // again: those go first, each on its own, before the rescan that finds
  // everything else (and finds them unchanged).
  for (int32_t pid : execs) {
    kinfo_proc rec;
    if (!table_->GetProcess(pid, &rec).ok()) continue;
    if (!Track(rec, true, false)) return;
  }
  if (rescan) Scan(false, {});
}

void ProcessScanner::Resynchronise() {
  std::vector<int32_t> gone;
  for (const auto& [key, info] : registry_) {
    if (!table_->IsProcessRunning(static_cast<int>(info->pid()))) {
      gone.push_back(static_cast<int32_t>(info->pid()));
    }
  }
  for (int32_t pid : gone) RemoveProcess(pid);
  // Execs may be among what was lost: every path is looked at again.
  FullRescan();
}

size_t ProcessScanner::ResendAll() {
  size_t sent = 0;
  for (auto it = registry_.begin(); it != registry_.end();) {
    if (!table_->IsProcessRunning(static_cast<int>(it->second->pid()))) {
      // Its exit may have gone to no filter; the new one never knew it.
      it = registry_.erase(it);
      continue;
    }
    sendProcInfo(*it->second);
    ++sent;
    ++it;
  }
  return sent;
}

void ProcessScanner::sendProcInfo(const KSProcInfo& info) {
  kestrune_proc record;
  FillProcRecord(info, &record);
  client_->addProc(&record);
}

}  // namespace kestrune
