/* The name a process is known by: the one the kernel gave it at its last
 * exec, which the process cannot change afterwards. The kernel derives a
 * command name from the executable's file name at exec; prctl(PR_SET_NAME)
 * and writes to /proc/self/comm change it later at will. Where only the
 * current name and the executable are known (a process that exec'd before
 * anyone watched), the current name stands when the executable's file name
 * begins with it (a name cut to 15 bytes, a symlink such as python3 for
 * python3.11), and otherwise the executable's file name, cut to 15 bytes,
 * is the name.
 *
 * Plain C, shared by the BPF programs and the user side, so that every
 * engine and the daemon decide the same way. */
#ifndef KESTRUNE_PLATFORM_PROCESS_EXEC_NAME_H_
#define KESTRUNE_PLATFORM_PROCESS_EXEC_NAME_H_

/* A command name with its NUL, as the kernel keeps it. */
#define KS_EXEC_NAME_LEN 16

/* Writes the name of a process whose current name is `comm` and whose
 * executable's file name (the last component of its path) is `file_name`,
 * both NUL-terminated within KS_EXEC_NAME_LEN bytes, into `out` (that many
 * bytes, NUL-terminated and zero padded). An empty `file_name` (a kernel
 * thread, an executable that cannot be read) leaves `comm`. Pure. */
static inline void ks_exec_name(const char *comm, const char *file_name, char *out) {
  int use_comm = 1;
  int i;
  if (file_name[0] != '\0') {
    if (comm[0] == '\0') use_comm = 0;
    for (i = 0; i < KS_EXEC_NAME_LEN - 1; i++) {
      if (comm[i] == '\0') break;
      if (comm[i] != file_name[i]) {
        use_comm = 0;
        break;
      }
    }
  }
  const char *from = use_comm ? comm : file_name;
  int end = 0;
  for (i = 0; i < KS_EXEC_NAME_LEN - 1; i++) {
    if (end == 0 && from[i] == '\0') end = 1;
    out[i] = end ? '\0' : from[i];
  }
  out[KS_EXEC_NAME_LEN - 1] = '\0';
}

#endif /* KESTRUNE_PLATFORM_PROCESS_EXEC_NAME_H_ */
