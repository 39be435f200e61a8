// KSProcInfo: one process that the daemon tracks and has told the filter about.
#ifndef KESTRUNE_DAEMON_KS_PROC_INFO_H_
#define KESTRUNE_DAEMON_KS_PROC_INFO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrune {

// A plain value: process id, command name as the process table gives it,
// executable path, and the executable's digest text (absent when the file
// could not be digested). Not thread-safe; the daemon has one thread.
class KSProcInfo {
 public:
  KSProcInfo() = default;
  KSProcInfo(int64_t pid, std::string command, std::string filePath)
      : pid_(pid), command_(std::move(command)), filePath_(std::move(filePath)) {}

  int64_t pid() const { return pid_; }
  void setPid(int64_t pid) { pid_ = pid; }
  const std::string& command() const { return command_; }
  void setCommand(std::string command) { command_ = std::move(command); }
  const std::string& filePath() const { return filePath_; }
  void setFilePath(std::string path) { filePath_ = std::move(path); }
  const std::optional<std::string>& fileHash() const { return fileHash_; }
  void setFileHash(std::optional<std::string> hash) { fileHash_ = std::move(hash); }

 private:
  int64_t pid_ = 0;
  std::string command_;
  std::string filePath_;
  std::optional<std::string> fileHash_;
};

}  // namespace kestrune

#endif  // KESTRUNE_DAEMON_KS_PROC_INFO_H_
