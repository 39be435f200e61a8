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

int Because(std::string* why, std::string reason, int err) {
  *why = std::move(reason);
  return err;
}

// Opens `path` for reading; it must be a regular file.
int OpenRegular(const std::string& path, int* fd_out, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    return Because(why, "cannot open " + path + ": " + strerror(err), err);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return Because(why, path + " is not a regular file", err);
  }
  *fd_out = fd;
  return 0;
}

int ReadJobText(const std::string& path, std::string* text, std::string* why) {
  int raw = -1;
  if (int err = OpenRegular(path, &raw, why); err != 0) return err;
  Fd fd(raw);
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      return Because(why, "cannot read " + path + ": " + strerror(err), err);
    }
    if (n == 0) return 0;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxJobFileBytes) return Because(why, path + " is larger than 1 MiB", EFBIG);
  }
}

int ParseJobAt(const std::string& path, std::string_view label, std::string* text, JobFile* job,
               std::string* why) {
  if (int err = ReadJobText(path, text, why); err != 0) return err;
  std::string reason;
  if (int err = ParseJobFile(*text, label, job, &reason); err != 0) {
    return Because(why, path + ": " + reason, err);
  }
  return 0;
}

// Holds an exclusive lock on the label's install lock file, so that two
// install tools for one label run one after the other, never interleaved.
int LockLabel(std::string_view label, Fd* holder, std::string* why) {
  std::string path = PathsForLabel(label).install_lock;
  if (SysResult r = MakeParentDirs(path); !r.ok()) return Because(why, r.message, r.error);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    return Because(why, "cannot open " + path + ": " + strerror(err), err);
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    return Because(why, "cannot lock " + path + ": " + strerror(err), err);
  }
  holder->reset(fd);
  return 0;
}

// Brings back the job that was active before a failed install, from the files
// that the rollback restored. Best effort: the failure being reported is the
// install's, this one is logged.
void Reactivate(std::string_view label, JobActivator* activator) {
  std::string text, why;
  JobFile old_job;
  int err = ParseJobAt(PathsForLabel(label).job_file, label, &text, &old_job, &why);
  if (err == 0) err = activator->Activate(old_job, &why);
  if (err != 0) NSLog("Could not reactivate the earlier job %.*s: %s",
                      static_cast<int>(label.size()), label.data(), why.c_str());
}

}  // namespace

int InstallJob(std::string_view label, const std::string& tool_source,
               const std::string& job_source, JobActivator* activator, std::string* why) {
  if (!IsValidLabel(label)) return Because(why, "not a valid job label", EINVAL);
  // Everything is read and checked before anything is written, so that a bad
  // argument leaves no trace.
  int raw = -1;
  if (int err = OpenRegular(tool_source, &raw, why); err != 0) return err;
  Fd tool_fd(raw);
  std::string job_text;
  JobFile job;
  if (int err = ParseJobAt(job_source, label, &job_text, &job, why); err != 0) return err;

  Fd lock;
  if (int err = LockLabel(label, &lock, why); err != 0) return err;

  JobPaths paths = PathsForLabel(label);
  FileTransaction files;
  int err = files.StageCopy(paths.tool, tool_fd.get(), 0755);
  if (err != 0) return Because(why, "cannot copy the tool to " + paths.tool + ": " + strerror(err), err);
  err = files.StageContent(paths.job_file, job_text, 0644);
  if (err != 0) {
    return Because(why, "cannot write " + paths.job_file + ": " + strerror(err), err);
  }

  bool was_active = false;
  if (err = activator->Deactivate(label, &was_active, why); err != 0) return err;
  if (err = files.Apply(); err != 0) {
    if (was_active) Reactivate(label, activator);
    return Because(why, std::string("cannot put the files in place: ") + strerror(err), err);
  }
  if (err = activator->Activate(job, why); err != 0) {
    files.Rollback();
    if (was_active) Reactivate(label, activator);
    return err;
  }
  files.Finish();
  return 0;
}

int EnableJob(std::string_view label, JobActivator* activator, std::string* why) {
  if (!IsValidLabel(label)) return Because(why, "not a valid job label", EINVAL);
  JobPaths paths = PathsForLabel(label);
  struct stat st;
  if (stat(paths.tool.c_str(), &st) != 0) {
    int err = errno;
    return Because(why, "cannot find " + paths.tool + ": " + strerror(err), err);
  }
  std::string text;
  JobFile job;
  if (int err = ParseJobAt(paths.job_file, label, &text, &job, why); err != 0) return err;
  Fd lock;
  if (int err = LockLabel(label, &lock, why); err != 0) return err;
  bool was_active = false;
  if (int err = activator->Deactivate(label, &was_active, why); err != 0) return err;
  return activator->Activate(job, why);
}

int InstallToolMain(int argc, char** argv, JobActivator* activator, FILE* out) {
  // The caller waits for this process by the id it reads here, so it comes
  // first and at once.
  fprintf(out, "cricket<%ld>bat\n", static_cast<long>(getpid()));
  fflush(out);

  std::string why;
  int err = EINVAL;
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "install" && argc == 5) {
    err = InstallJob(argv[2], argv[3], argv[4], activator, &why);
  } else if (command == "enable" && argc == 3) {
    err = EnableJob(argv[2], activator, &why);
  } else {
    why = "usage: KSInstallTool install <label> <helper tool> <job file> | enable <label>";
  }
  if (err == 0) {
    fprintf(out, "oK\n");
    fflush(out);
    return 0;
  }
  fprintf(stderr, "KSInstallTool %s: %s\n", command.c_str(), why.c_str());
  fprintf(out, "FailUrE %d\n", DarwinErrno(err));
  fflush(out);
  return 1;
}

}  // namespace kestrune
