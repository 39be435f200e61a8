#include "install_tool/install_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_tool/darwin_errno.h"
#include "install_tool/file_transaction.h"
#include "install_tool/job_file.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens `path` for reading; it must be a regular file.
SysResult OpenRegular(const std::string& path, int* fd_out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return SysResult::FromErrno(errno, "cannot open " + path);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return SysResult::Fail(err, path + " is not a regular file");
  }
  *fd_out = fd;
  return SysResult::Ok();
}

SysResult ReadJobText(const std::string& path, std::string* text) {
  int raw = -1;
  if (SysResult r = OpenRegular(path, &raw); !r.ok()) return r;
  Fd fd(raw);
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysResult::FromErrno(errno, "cannot read " + path);
    if (n == 0) return SysResult::Ok();
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxJobFileBytes) {
      return SysResult::Fail(EFBIG, path + " is larger than 1 MiB");
    }
  }
}

SysResult ParseJobAt(const std::string& path, std::string_view label, std::string* text,
                     JobFile* job) {
  if (SysResult r = ReadJobText(path, text); !r.ok()) return r;
  return ParseJobFile(*text, label, job).WithContext(path);
}

// Holds an exclusive lock on the label's install lock file, so that two
// install tools for one label run one after the other, never interleaved.
SysResult LockLabel(std::string_view label, Fd* holder) {
  std::string path = PathsForLabel(label).install_lock;
  if (SysResult r = MakeParentDirs(path); !r.ok()) return r;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysResult::FromErrno(errno, "cannot open " + path);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    SysResult failed = SysResult::FromErrno(errno, "cannot lock " + path);
    close(fd);
    return failed;
  }
  holder->reset(fd);
  return SysResult::Ok();
}

// Brings back the job that was active before a failed install, from the files
// that the rollback restored. Best effort: the failure being reported is the
// install's, this one is logged.
void Reactivate(std::string_view label, JobActivator* activator) {
  std::string text;
  JobFile old_job;
  SysResult r = ParseJobAt(PathsForLabel(label).job_file, label, &text, &old_job);
  if (r.ok()) r = activator->Activate(old_job);
  if (!r.ok()) {
    NSLog("Could not reactivate the earlier job %.*s: %s", static_cast<int>(label.size()),
          label.data(), r.ToString().c_str());
  }
}

}  // namespace

SysResult InstallJob(std::string_view label, const std::string& tool_source,
                     const std::string& job_source, JobActivator* activator) {
  if (!IsValidLabel(label)) return SysResult::Fail(EINVAL, "not a valid job label");
  // Everything is read and checked before anything is written, so that a bad
  // argument leaves no trace.
  int raw = -1;
  if (SysResult r = OpenRegular(tool_source, &raw); !r.ok()) return r;
  Fd tool_fd(raw);
  std::string job_text;
  JobFile job;
  if (SysResult r = ParseJobAt(job_source, label, &job_text, &job); !r.ok()) return r;

  Fd lock;
  if (SysResult r = LockLabel(label, &lock); !r.ok()) return r;

  JobPaths paths = PathsForLabel(label);
  FileTransaction files;
  if (int err = files.StageCopy(paths.tool, tool_fd.get(), 0755); err != 0) {
    return SysResult::FromErrno(err, "cannot copy the tool to " + paths.tool);
  }
  if (int err = files.StageContent(paths.job_file, job_text, 0644); err != 0) {
    return SysResult::FromErrno(err, "cannot write " + paths.job_file);
  }

  bool was_active = false;
  if (SysResult r = activator->Deactivate(label, &was_active); !r.ok()) return r;
  if (int err = files.Apply(); err != 0) {
    if (was_active) Reactivate(label, activator);
    return SysResult::FromErrno(err, "cannot put the files in place");
  }
  if (SysResult r = activator->Activate(job); !r.ok()) {
    files.Rollback();
    if (was_active) Reactivate(label, activator);
    return r;
  }
  files.Finish();
  return SysResult::Ok();
}

SysResult EnableJob(std::string_view label, JobActivator* activator) {
  if (!IsValidLabel(label)) return SysResult::Fail(EINVAL, "not a valid job label");
  JobPaths paths = PathsForLabel(label);
  struct stat st;
  if (stat(paths.tool.c_str(), &st) != 0) {
    return SysResult::FromErrno(errno, "cannot find " + paths.tool);
  }
  std::string text;
  JobFile job;
  if (SysResult r = ParseJobAt(paths.job_file, label, &text, &job); !r.ok()) return r;
  Fd lock;
  if (SysResult r = LockLabel(label, &lock); !r.ok()) return r;
  bool was_active = false;
  if (SysResult r = activator->Deactivate(label, &was_active); !r.ok()) return r;
  return activator->Activate(job);
}

int InstallToolMain(int argc, char** argv, JobActivator* activator, FILE* out) {
  // The caller waits for this process by the id it reads here, so it comes
  // first and at once.
  fprintf(out, "cricket<%ld>bat\n", static_cast<long>(getpid()));
  fflush(out);

  SysResult r = SysResult::Fail(
      EINVAL, "usage: KSInstallTool install <label> <helper tool> <job file> | enable <label>");
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "install" && argc == 5) {
    r = InstallJob(argv[2], argv[3], argv[4], activator);
  } else if (command == "enable" && argc == 3) {
    r = EnableJob(argv[2], activator);
  }
  if (r.ok()) {
    fprintf(out, "oK\n");
    fflush(out);
    return 0;
  }
  fprintf(stderr, "KSInstallTool %s: %s\n", command.c_str(), r.ToString().c_str());
  fprintf(out, "FailUrE %d\n", DarwinErrno(r.error));
  fflush(out);
  return 1;
}

}  // namespace kestrune
