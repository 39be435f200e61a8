// Replaces a set of files all or nothing: each new file is first written
// beside its target under a temporary name, then all are moved into place,
// the old ones kept until the caller is done, so that a failure at any step
// can restore what was there before.
#ifndef KESTRUNE_INSTALL_TOOL_FILE_TRANSACTION_H_
#define KESTRUNE_INSTALL_TOOL_FILE_TRANSACTION_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Not thread-safe; one transaction per thread. The destructor removes the
// temporary files and, if Apply succeeded and neither Finish nor Rollback was
// called, rolls back.
class FileTransaction {
 public:
  FileTransaction() = default;
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;
  ~FileTransaction();

  // Writes `content` into a new temporary file beside `target` (creating the
  // missing parent folders) with the permission bits `mode`, flushed to disk.
  // Returns 0 or the Linux error number; nothing is left behind on failure.
  int StageContent(const std::string& target, std::string_view content, mode_t mode);

  // As StageContent, with the bytes read from `source_fd` (an open regular
  // file, read from its current offset to its end; the caller keeps it).
  int StageCopy(const std::string& target, int source_fd, mode_t mode);

  // Moves every staged file onto its target, keeping a hard link to each old
  // file. Returns 0, or an error number after undoing the moves it made.
  int Apply();

  // After Apply: puts the old files back and removes the new ones that had no
  // old file. Best effort (an error is logged and the next file is tried).
  void Rollback();

  // After Apply: drops the kept old files. The new files stay.
  void Finish();

 private:
  struct Entry {
    std::string target;
    std::string temp;    // the staged new file, "" once moved
    std::string backup;  // link to the old file, "" when there was none
    bool applied = false;
  };
  int Stage(const std::string& target, int source_fd, std::string_view content, mode_t mode);

  std::vector<Entry> entries_;
  bool applied_ = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_FILE_TRANSACTION_H_
