#include "daemon/process_scanner.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string_view>
#include <vector>

#include "kext_client/sha1_digest.h"
#include "kext_client/utf8.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

constexpr int kProcTableName[4] = {kCTL_KERN, kKERN_PROC, kKERN_PROC_ALL, 0};
// 1 attempt and 1000 retries, one second apart.
constexpr int kFetchAttempts = 1001;
// A shutdown signal is looked for before every digest and once per this many
// records, so a scan of a large table stops within a fraction of a
// millisecond without a system call per process.
constexpr size_t kSignalCheckInterval = 64;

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

void ProcessScanner::watchProcesses(const kinfo_proc* list, size_t count) {
  if (kq_ < 0) return;
  for (size_t i = 0; i < count; ++i) {
    KEvent change;
    change.ident = static_cast<uintptr_t>(static_cast<uint32_t>(list[i].kp_proc.p_pid));
    change.filter = kEVFILT_PROC;
    change.flags = kEV_ADD | kEV_CLEAR;
    change.fflags = kNOTE_EXIT | kNOTE_FORK | kNOTE_EXEC;
    // A process that has gone since the listing cannot be watched; nothing
    // is lost, since a scan does not track a process without a path.
    (void)queue_->kevent(kq_, &change, 1, nullptr, 0, nullptr);
  }
}

void ProcessScanner::scanProcesses(bool startup) {
  std::unique_ptr<kinfo_proc[]> list;
  size_t count = listAllProcesses(&list);
  if (count == 0) return;
  watchProcesses(list.get(), count);
  char path_buf[kPROC_PIDPATHINFO_MAXSIZE];
  for (size_t i = 0; i < count; ++i) {
    if (i % kSignalCheckInterval == 0 && latch_->Check()) return;
    const kinfo_proc& rec = list[i];
    int32_t pid = rec.kp_proc.p_pid;
    if (pid == 0) continue;
    SysResult pr = table_->proc_pidpath(pid, path_buf, sizeof(path_buf));
    if (!pr.ok() || pr.value <= 0) continue;
    std::string_view path(path_buf, static_cast<size_t>(pr.value));
    std::string_view command = FieldText(rec.kp_proc.p_comm, sizeof(rec.kp_proc.p_comm));
    if (!IsValidUtf8(path) || !IsValidUtf8(command)) continue;
    if (!NameMatches(path, command)) continue;
    std::string key = std::to_string(pid);
    auto it = registry_.find(key);
    if (it != registry_.end()) {
      KSProcInfo& info = *it->second;
      if (info.filePath() == path) continue;  // unchanged: no digest, no record
      if (latch_->Check()) return;
      info.setCommand(std::string(command));
      info.setFilePath(std::string(path));
      info.setFileHash(SHA1DigestOfFile(info.filePath(), kDefaultDigestChunk, streams_));
      sendProcInfo(info);
      continue;
    }
    auto info = std::make_unique<KSProcInfo>(pid, std::string(command), std::string(path));
    bool reused = false;
    if (!startup) {
      // A fork without an exec runs its parent's executable: reuse the
      // parent's digest instead of reading the file again.
      auto parent = registry_.find(std::to_string(rec.kp_eproc.e_ppid));
      if (parent != registry_.end() && parent->second->filePath() == path) {
        info->setFileHash(parent->second->fileHash());
        reused = true;
      }
    }
    if (!reused) {
      if (latch_->Check()) return;
      info->setFileHash(SHA1DigestOfFile(info->filePath(), kDefaultDigestChunk, streams_));
    }
    KSProcInfo& stored = *(registry_[key] = std::move(info));
    sendProcInfo(stored);
  }
}

void ProcessScanner::RemoveProcess(int32_t pid) {
  registry_.erase(std::to_string(pid));
  client_->removeProc(pid);
}

void ProcessScanner::handleProcessEvent(const KEvent& event) {
  if (event.fflags & kNOTE_EXIT) {
    RemoveProcess(static_cast<int32_t>(event.ident));
    return;
  }
  scanProcesses(false);
}

void ProcessScanner::handleProcessEvents(const KEvent* events, size_t count) {
  bool rescan = false;
  for (size_t i = 0; i < count; ++i) {
    if (events[i].filter != kEVFILT_PROC) continue;
    if (events[i].fflags & kNOTE_EXIT) {
      RemoveProcess(static_cast<int32_t>(events[i].ident));
    } else {
      rescan = true;
    }
  }
  if (rescan) scanProcesses(false);
}

void ProcessScanner::Resynchronise() {
  std::vector<int32_t> gone;
  for (const auto& [key, info] : registry_) {
    if (!table_->IsProcessRunning(static_cast<int>(info->pid()))) {
      gone.push_back(static_cast<int32_t>(info->pid()));
    }
  }
  for (int32_t pid : gone) RemoveProcess(pid);
  scanProcesses(false);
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
