// SPDX-License-Identifier: MIT
/* A fault interposer for the tests, loaded into tilmor with LD_PRELOAD. It
 * makes chosen calls fail, move fewer bytes, or stop the process for good,
 * so that a test can provoke faults the kernel will not give on demand.
 *
 *   TILMOR_FAULT=func[@NAME]:k:kind[:errno][,...]
 *     The k-th call (from 1) of `func` does `kind` instead of its work. With
 *     @NAME, only the calls that hit a file whose path ends in NAME count:
 *     fsync@ZONE.MAP:1 is the first fsync of the mapping file, wherever
 *     other syncs come. A call on a descriptor is resolved to its file's
 *     path through /proc/self/fd; a call that takes a path matches on the
 *     path as given (either of the two of a rename or link), so a name
 *     given relative to another directory matches on the name alone.
 *       fail   returns -1 with errno set (a name such as ENOSPC, or a number;
 *              EIO when none is given); posix_fallocate returns the error
 *              itself, as it does
 *       short  a read or write moves half the bytes asked for (at least one
 *              fewer); on a call that moves no bytes it is `fail`
 *       pause  creates the file named by TILMOR_FAULT_MARK, then sleeps until
 *              killed, before the call is made
 *       cut    kills the process (SIGKILL) before the call is made: with
 *              TILMOR_FAULT_LOG, a power cut there (see below)
 *     Several entries may name the same function. A k of "+" means every
 *     call of `func` made once another entry's fault has struck: a second
 *     fault that hits whatever tries to repair the first. The function
 *     `change` stands for every call that changes a file or syncs one (an
 *     open that creates or truncates, a write, a size change, a sync, a
 *     rename, a link, an unlink), counted together: change:7:cut cuts the
 *     power before the seventh of them, whatever it is.
 *   TILMOR_FAULT_COUNTS=path
 *     At exit, writes one line "func count" for every function in kNames.
 *   TILMOR_FAULT_MARK=path
 *     The marker that `pause` creates, so that a test knows when to kill.
 *   TILMOR_FAULT_LOG=path
 *     Every change made (as `change` counts them) is appended to this log
 *     once the call has succeeded, with the file's device and inode numbers
 *     and absolute paths, and every byte written: from it and a look at the
 *     directory before the run, tests/helpers/power_cut.cc builds what a power cut
 *     after the last logged call leaves on the disk. The records, one line
 *     each, paths on lines of their own:
 *       create DEV INO / PATH     open or mkstemp made or opened PATH
 *       tmpfile DEV INO           an O_TMPFILE file, with no name yet
 *       link DEV INO / PATH       PATH is a new name of the file
 *       rename / FROM / TO        unlink / PATH
 *       size DEV INO SIZE         the file's size after a truncation or an
 *                                 allocation
 *       write DEV INO AT LENGTH   followed by the LENGTH bytes and a line end
 *       sync DEV INO              fsync or fdatasync of a file
 *       dirsync / PATH            fsync of a directory
 *
 * A function's count takes in each variant of it: `open` counts open, open64
 * and the fortified __open_2 and __open64_2; `read` counts read and
 * __read_chk; `stat` counts stat and stat64; `fstatat` counts fstatat,
 * fstatat64 and newfstatat; and so on. The constructor removes LD_PRELOAD
 * from the environment, so that the shell and the editor that tilmor starts
 * run without us.
 *
 * To wrap one more function: add it to enum Func and kNames, then a wrapper
 * that starts with FAIL_IF, naming what the call works on (or with
 * transfer_fault for a read or write).
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum Func {
  F_OPEN,
  F_OPENAT,
  F_READ,
  F_WRITE,
  F_PREAD,
  F_PWRITE,
  F_WRITEV,
  F_LSEEK,
  F_FSTAT,
  F_STAT,
  F_LSTAT,
  F_FSTATAT,
  F_STATX,
  F_FSYNC,
  F_FDATASYNC,
  F_FTRUNCATE,
  F_POSIX_FALLOCATE,
  F_FALLOCATE,
  F_RENAME,
  F_RENAMEAT,
  F_UNLINK,
  F_UNLINKAT,
  F_CLOSE,
  F_FLOCK,
  F_LINKAT,
  F_MKSTEMP,
  F_MKOSTEMP,
  F_FCHMOD,
  F_FCNTL,
  F_REALPATH,
  F_LINK,
  F_CHANGE,
  F_COUNT
};

static const char* const kNames[F_COUNT] = {
    "open",   "openat",   "read",     "write",    "pread",  "pwrite",    "writev",    "lseek",           "fstat",
    "stat",   "lstat",    "fstatat",  "statx",    "fsync",  "fdatasync", "ftruncate", "posix_fallocate", "fallocate",
    "rename", "renameat", "unlink",   "unlinkat", "close",  "flock",     "linkat",    "mkstemp",         "mkostemp",
    "fchmod", "fcntl",    "realpath", "link",     "change",
};

enum Kind { K_NONE = -1, K_FAIL, K_SHORT, K_PAUSE, K_CUT };

struct Fault {
  enum Func func;
  unsigned long call; /* 0: every call once another fault has struck */
  enum Kind kind;
  int error;
  char target[256];   /* the end of the path hit; empty for any */
  unsigned long seen; /* with a target: the calls that hit it so far */
};

/* What a call works on, for faults named by their target: a descriptor
 * (-1 for none) or up to two paths. */
struct Target {
  int fd;
  const char* path;
  const char* other;
};

#define MAX_FAULTS 16
static struct Fault g_faults[MAX_FAULTS];
static int g_fault_count;
static unsigned long g_calls[F_COUNT];
static char g_counts_path[4096];
static char g_mark_path[4096];
static char g_log_path[4096];
static bool g_ready;
static bool g_struck; /* a fault of a numbered entry has been made */

struct ErrnoName {
  const char* name;
  int value;
};
static const struct ErrnoName kErrnos[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},           {"EFBIG", EFBIG},
    {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EWOULDBLOCK", EWOULDBLOCK}, {"EACCES", EACCES},
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EEXIST", EEXIST},           {"EBADF", EBADF},
    {"EROFS", EROFS},   {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS},           {"EOPNOTSUPP", EOPNOTSUPP},
    {"EXDEV", EXDEV},   {"EBUSY", EBUSY},   {"EMFILE", EMFILE},           {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOMEM", ENOMEM}, {"EISDIR", EISDIR},
};

/* The next definition of a function: libc's, or a sanitizer's interceptor. */
#define NEXT(type, name)      \
  static __typeof__(type) fn; \
  if (fn == NULL) fn = (type)next(name)

/* dlsym's answer as a function pointer; ISO C has no cast between the two. */
typedef void (*Function)(void);
static Function next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  Function function;
  memcpy(&function, &found, sizeof function);
  return function;
}

/* The real calls that the interposer itself makes, never counted. */
static int real_open(const char* path, int flags, mode_t mode) {
  NEXT(int (*)(const char*, int, ...), "open");
  return fn(path, flags, mode);
}
static ssize_t real_write(int fd, const void* data, size_t count) {
  NEXT(ssize_t(*)(int, const void*, size_t), "write");
  return fn(fd, data, count);
}
static int real_close(int fd) {
  NEXT(int (*)(int), "close");
  return fn(fd);
}

static void copy_env(const char* name, char* to, size_t size) {
  const char* value = getenv(name);
  if (value != NULL) snprintf(to, size, "%s", value);
}

static void complain(const char* entry) {
  char line[512];
  int n = snprintf(line, sizeof line, "tilmor_fault: ignored fault \"%s\"\n", entry);
  if (n > 0) (void)!real_write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* One entry "func:k:kind[:errno]"; a malformed one is said and dropped. */
static void parse_entry(char* entry) {
  char* fields[4] = {NULL, NULL, NULL, NULL};
  int count = 0;
  for (char* at = entry; count < 4;) {
    fields[count++] = at;
    char* colon = strchr(at, ':');
    if (colon == NULL) break;
    *colon = '\0';
    at = colon + 1;
  }
  struct Fault fault = {F_COUNT, 0, K_FAIL, EIO, "", 0};
  char* at_sign = strchr(fields[0], '@');
  if (at_sign != NULL) {
    *at_sign = '\0';
    snprintf(fault.target, sizeof fault.target, "%s", at_sign + 1);
  }
  for (int f = 0; f < F_COUNT; ++f) {
    if (strcmp(fields[0], kNames[f]) == 0) fault.func = (enum Func)f;
  }
  char* end = NULL;
  bool after_another = count >= 2 && strcmp(fields[1], "+") == 0;
  if (count >= 2) fault.call = after_another ? 0 : strtoul(fields[1], &end, 10);
  bool named_ok = at_sign == NULL || (at_sign[1] != '\0' && strlen(at_sign + 1) < sizeof fault.target);
  bool ok = named_ok && fault.func != F_COUNT && count >= 3 &&
            (after_another || (fault.call > 0 && end != NULL && *end == '\0'));
  if (ok && strcmp(fields[2], "fail") == 0) {
    fault.kind = K_FAIL;
  } else if (ok && strcmp(fields[2], "short") == 0) {
    fault.kind = K_SHORT;
  } else if (ok && strcmp(fields[2], "pause") == 0) {
    fault.kind = K_PAUSE;
  } else if (ok && strcmp(fields[2], "cut") == 0) {
    fault.kind = K_CUT;
  } else {
    ok = false;
  }
  if (ok && count == 4) {
    fault.error = 0;
    for (size_t e = 0; e < sizeof kErrnos / sizeof kErrnos[0]; ++e) {
      if (strcmp(fields[3], kErrnos[e].name) == 0) fault.error = kErrnos[e].value;
    }
    if (fault.error == 0) {
      fault.error = (int)strtol(fields[3], &end, 10);
      ok = fault.error > 0 && *end == '\0';
    }
  }
  if (!ok || g_fault_count == MAX_FAULTS) {
    complain(fields[0]);
    return;
  }
  g_faults[g_fault_count++] = fault;
}

/* Also called from the first wrapped call, should one come before the
 * constructor. Everything read from the environment is copied first. */
static void set_up(void) {
  if (g_ready) return;
  g_ready = true;
  copy_env("TILMOR_FAULT_COUNTS", g_counts_path, sizeof g_counts_path);
  copy_env("TILMOR_FAULT_MARK", g_mark_path, sizeof g_mark_path);
  copy_env("TILMOR_FAULT_LOG", g_log_path, sizeof g_log_path);
  char wanted[4096] = "";
  copy_env("TILMOR_FAULT", wanted, sizeof wanted);
  char* save = NULL;
  for (char* entry = strtok_r(wanted, ",", &save); entry != NULL; entry = strtok_r(NULL, ",", &save)) {
    parse_entry(entry);
  }
  unsetenv("LD_PRELOAD");
}

__attribute__((constructor)) static void start(void) { set_up(); }

__attribute__((destructor)) static void finish(void) {
  if (g_counts_path[0] == '\0') return;
  int fd = real_open(g_counts_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  for (int f = 0; f < F_COUNT; ++f) {
    char line[64];
    int n = snprintf(line, sizeof line, "%s %lu\n", kNames[f], g_calls[f]);
    if (n > 0) (void)!real_write(fd, line, (size_t)n);
  }
  real_close(fd);
}

static void pause_for_good(void) {
  if (g_mark_path[0] != '\0') {
    int fd = real_open(g_mark_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) real_close(fd);
  }
  for (;;) pause();
}

/* The cut: the process goes at once, as the machine would, and the log
 * ends with the last call that was made. */
static void cut_for_good(void) {
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

static bool ends_in(const char* path, const char* end) {
  size_t length = strlen(path);
  size_t end_length = strlen(end);
  return length >= end_length && strcmp(path + length - end_length, end) == 0;
}

/* The path of the file open on `fd`, without the " (deleted)" the kernel
 * adds for a file that has lost its last name; empty when unknown. */
static void descriptor_path(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = fd < 0 ? -1 : readlink(link, path, size - 1);
  path[n > 0 ? (size_t)n : 0] = '\0';
  const char* deleted = " (deleted)";
  if (ends_in(path, deleted)) path[strlen(path) - strlen(deleted)] = '\0';
}

static bool hits(const struct Fault* fault, const struct Target* target, const char* fd_path) {
  if (fault->target[0] == '\0') return true;
  if (target->fd >= 0) return ends_in(fd_path, fault->target);
  return (target->path != NULL && ends_in(target->path, fault->target)) ||
         (target->other != NULL && ends_in(target->other, fault->target));
}

/* Counts this call of `func` on `target` and says what it must do instead
 * of its work: K_NONE for nothing; for K_FAIL and K_SHORT errno is already
 * set. */
static enum Kind fault_for(enum Func func, struct Target target) {
  set_up();
  unsigned long call = ++g_calls[func];
  char fd_path[4096] = "";
  for (int i = 0; i < g_fault_count; ++i) {
    if (g_faults[i].func == func && g_faults[i].target[0] != '\0' && target.fd >= 0 && fd_path[0] == '\0') {
      descriptor_path(target.fd, fd_path, sizeof fd_path);
    }
  }
  /* Every entry counts the call before any strikes, so that "2" in one entry
   * and "3" in another are the second and third calls, whichever comes first. */
  struct Fault* striking = NULL;
  for (int i = 0; i < g_fault_count; ++i) {
    struct Fault* fault = &g_faults[i];
    if (fault->func != func || fault->call == 0 || !hits(fault, &target, fd_path)) continue;
    unsigned long number = fault->target[0] != '\0' ? ++fault->seen : call;
    if (number == fault->call && striking == NULL) striking = fault;
  }
  if (striking != NULL) {
    if (striking->kind == K_PAUSE) pause_for_good();
    if (striking->kind == K_CUT) cut_for_good();
    g_struck = true;
    errno = striking->error;
    return striking->kind;
  }
  for (int i = 0; i < g_fault_count && g_struck; ++i) {
    struct Fault* fault = &g_faults[i];
    if (fault->func == func && fault->call == 0 && hits(fault, &target, fd_path)) {
      if (fault->kind == K_PAUSE) pause_for_good();
      if (fault->kind == K_CUT) cut_for_good();
      errno = fault->error;
      return fault->kind;
    }
  }
  return K_NONE;
}

static struct Target on_fd(int fd) {
  struct Target target = {fd, NULL, NULL};
  return target;
}
static struct Target on_path(const char* path) {
  struct Target target = {-1, path, NULL};
  return target;
}
static struct Target on_paths(const char* path, const char* other) {
  struct Target target = {-1, path, other};
  return target;
}

/* For a call that moves `*count` bytes on `fd`: true when it must fail; a
 * short transfer is made by lowering `*count`. */
static bool transfer_fault(enum Func func, int fd, size_t* count) {
  enum Kind kind = fault_for(func, on_fd(fd));
  if (kind == K_SHORT && *count > 0) {
    *count /= 2;
    return false;
  }
  return kind != K_NONE;
}

/* The power-cut log. The interposer's own look at a file is none of the
 * counted calls. */
static int real_fstat(int fd, struct stat* st) {
  NEXT(int (*)(int, struct stat*), "fstat");
  return fn(fd, st);
}
static int real_lstat(const char* path, struct stat* st) {
  NEXT(int (*)(const char*, struct stat*), "lstat");
  return fn(path, st);
}
static off_t real_lseek(int fd, off_t at, int whence) {
  NEXT(off_t(*)(int, off_t, int), "lseek");
  return fn(fd, at, whence);
}

static void log_write(int fd, const void* data, size_t size) {
  const char* bytes = data;
  while (size > 0) {
    ssize_t n = real_write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= (size_t)n;
  }
}

/* One record: its line, then up to two paths, then `size` bytes of data and
 * a line end. errno is kept for the caller's caller. */
static void log_record(const char* line, const char* path, const char* other, const void* data, size_t size) {
  if (g_log_path[0] == '\0') return;
  int saved = errno;
  int fd = real_open(g_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    log_write(fd, line, strlen(line));
    for (int i = 0; i < 2; ++i) {
      const char* name = i == 0 ? path : other;
      if (name == NULL) continue;
      log_write(fd, name, strlen(name));
      log_write(fd, "\n", 1);
    }
    if (data != NULL) {
      log_write(fd, data, size);
      log_write(fd, "\n", 1);
    }
    real_close(fd);
  }
  errno = saved;
}

/* `path` made absolute: relative to the directory open on `dir`, or to the
 * working directory. */
static void absolute(int dir, const char* path, char* out, size_t size) {
  char base[4096] = "";
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  if (dir == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) base[0] = '\0';
  } else {
    descriptor_path(dir, base, sizeof base);
  }
  snprintf(out, size, "%s/%s", base, path);
}

static bool regular(int fd, struct stat* st) { return real_fstat(fd, st) == 0 && S_ISREG(st->st_mode); }

static void log_identity(const char* what, const struct stat* st, const char* path) {
  char line[128];
  snprintf(line, sizeof line, "%s %llu %llu\n", what, (unsigned long long)st->st_dev, (unsigned long long)st->st_ino);
  log_record(line, path, NULL, NULL, 0);
}

static bool changes_file(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

/* After an open that made or truncated `path` (relative to `dir`), or an
 * O_TMPFILE open in it. */
static int logged_open(int fd, int dir, const char* path, int flags) {
  struct stat st;
  if (fd < 0 || !changes_file(flags) || !regular(fd, &st)) return fd;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    log_identity("tmpfile", &st, NULL);
  } else {
    char whole[8192];
    absolute(dir, path, whole, sizeof whole);
    log_identity("create", &st, whole);
  }
  if ((flags & O_TRUNC) != 0) {
    char line[128];
    snprintf(line, sizeof line, "size %llu %llu 0\n", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    log_record(line, NULL, NULL, NULL, 0);
  }
  return fd;
}

static ssize_t logged_write(int fd, const void* data, ssize_t done, off_t at) {
  struct stat st;
  if (done <= 0 || g_log_path[0] == '\0' || !regular(fd, &st)) return done;
  char line[160];
  snprintf(line, sizeof line, "write %llu %llu %lld %lld\n", (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino, (long long)at, (long long)done);
  log_record(line, NULL, NULL, data, (size_t)done);
  return done;
}

static int logged_size(int fd, int result) {
  struct stat st;
  if (result == 0 && regular(fd, &st)) {
    char line[160];
    snprintf(line, sizeof line, "size %llu %llu %lld\n", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
             (long long)st.st_size);
    log_record(line, NULL, NULL, NULL, 0);
  }
  return result;
}

static int logged_sync(int fd, int result) {
  struct stat st;
  if (result != 0 || real_fstat(fd, &st) != 0) return result;
  if (S_ISDIR(st.st_mode)) {
    char path[4096];
    descriptor_path(fd, path, sizeof path);
    log_record("dirsync\n", path, NULL, NULL, 0);
  } else if (S_ISREG(st.st_mode)) {
    log_identity("sync", &st, NULL);
  }
  return result;
}

static int logged_names(int result, const char* what, int from_dir, const char* from, int to_dir, const char* to) {
  if (result != 0 || g_log_path[0] == '\0') return result;
  char first[8192];
  char second[8192];
  absolute(from_dir, from, first, sizeof first);
  if (to == NULL) {
    log_record(what, first, NULL, NULL, 0);
  } else {
    absolute(to_dir, to, second, sizeof second);
    log_record(what, first, second, NULL, 0);
  }
  return result;
}

/* After a link made the new name `to`: the file it names now. */
static int logged_link(int result, int to_dir, const char* to) {
  struct stat st;
  char whole[8192];
  if (result != 0 || g_log_path[0] == '\0') return result;
  absolute(to_dir, to, whole, sizeof whole);
  if (real_lstat(whole, &st) == 0 && S_ISREG(st.st_mode)) log_identity("link", &st, whole);
  return result;
}

static mode_t mode_argument(int flags, va_list args) {
  bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? (mode_t)va_arg(args, int) : 0;
}

#define FAIL_IF(func, target, failed) \
  if (fault_for(func, target) != K_NONE) return failed

/* For a call that changes a file: it counts as a `change` too. */
#define FAIL_CHANGE_IF(func, target, failed) \
  if (fault_for(F_CHANGE, target) != K_NONE || fault_for(func, target) != K_NONE) return failed

#define WRAP_OPEN(name)                                               \
  int name(const char* path, int flags, ...) {                        \
    va_list args;                                                     \
    va_start(args, flags);                                            \
    mode_t mode = mode_argument(flags, args);                         \
    va_end(args);                                                     \
    if (changes_file(flags)) {                                        \
      FAIL_CHANGE_IF(F_OPEN, on_path(path), -1);                      \
    } else {                                                          \
      FAIL_IF(F_OPEN, on_path(path), -1);                             \
    }                                                                 \
    NEXT(int (*)(const char*, int, ...), #name);                      \
    return logged_open(fn(path, flags, mode), AT_FDCWD, path, flags); \
  }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                             \
  int name(int dir, const char* path, int flags, ...) {               \
    va_list args;                                                     \
    va_start(args, flags);                                            \
    mode_t mode = mode_argument(flags, args);                         \
    va_end(args);                                                     \
    if (changes_file(flags)) {                                        \
      FAIL_CHANGE_IF(F_OPENAT, on_path(path), -1);                    \
    } else {                                                          \
      FAIL_IF(F_OPENAT, on_path(path), -1);                           \
    }                                                                 \
    NEXT(int (*)(int, const char*, int, ...), #name);                 \
    return logged_open(fn(dir, path, flags, mode), dir, path, flags); \
  }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

int __open_2(const char* path, int flags) {
  if (changes_file(flags)) {
    FAIL_CHANGE_IF(F_OPEN, on_path(path), -1);
  } else {
    FAIL_IF(F_OPEN, on_path(path), -1);
  }
  NEXT(int (*)(const char*, int), "__open_2");
  return logged_open(fn(path, flags), AT_FDCWD, path, flags);
}
int __open64_2(const char* path, int flags) {
  if (changes_file(flags)) {
    FAIL_CHANGE_IF(F_OPEN, on_path(path), -1);
  } else {
    FAIL_IF(F_OPEN, on_path(path), -1);
  }
  NEXT(int (*)(const char*, int), "__open64_2");
  return logged_open(fn(path, flags), AT_FDCWD, path, flags);
}
int __openat_2(int dir, const char* path, int flags) {
  if (changes_file(flags)) {
    FAIL_CHANGE_IF(F_OPENAT, on_path(path), -1);
  } else {
    FAIL_IF(F_OPENAT, on_path(path), -1);
  }
  NEXT(int (*)(int, const char*, int), "__openat_2");
  return logged_open(fn(dir, path, flags), dir, path, flags);
}
int __openat64_2(int dir, const char* path, int flags) {
  if (changes_file(flags)) {
    FAIL_CHANGE_IF(F_OPENAT, on_path(path), -1);
  } else {
    FAIL_IF(F_OPENAT, on_path(path), -1);
  }
  NEXT(int (*)(int, const char*, int), "__openat64_2");
  return logged_open(fn(dir, path, flags), dir, path, flags);
}

ssize_t read(int fd, void* data, size_t count) {
  if (transfer_fault(F_READ, fd, &count)) return -1;
  NEXT(ssize_t(*)(int, void*, size_t), "read");
  return fn(fd, data, count);
}
ssize_t __read_chk(int fd, void* data, size_t count, size_t size) {
  if (transfer_fault(F_READ, fd, &count)) return -1;
  NEXT(ssize_t(*)(int, void*, size_t, size_t), "__read_chk");
  return fn(fd, data, count, size);
}
ssize_t write(int fd, const void* data, size_t count) {
  if (fault_for(F_CHANGE, on_fd(fd)) != K_NONE || transfer_fault(F_WRITE, fd, &count)) return -1;
  NEXT(ssize_t(*)(int, const void*, size_t), "write");
  off_t at = g_log_path[0] != '\0' ? real_lseek(fd, 0, SEEK_CUR) : 0;
  return logged_write(fd, data, fn(fd, data, count), at);
}

#define WRAP_PREAD(name)                                     \
  ssize_t name(int fd, void* data, size_t count, off_t at) { \
    if (transfer_fault(F_PREAD, fd, &count)) return -1;      \
    NEXT(ssize_t (*)(int, void*, size_t, off_t), #name);     \
    return fn(fd, data, count, at);                          \
  }
WRAP_PREAD(pread)
WRAP_PREAD(pread64)

#define WRAP_PREAD_CHK(name)                                              \
  ssize_t name(int fd, void* data, size_t count, off_t at, size_t size) { \
    if (transfer_fault(F_PREAD, fd, &count)) return -1;                   \
    NEXT(ssize_t (*)(int, void*, size_t, off_t, size_t), #name);          \
    return fn(fd, data, count, at, size);                                 \
  }
WRAP_PREAD_CHK(__pread_chk)
WRAP_PREAD_CHK(__pread64_chk)

#define WRAP_PWRITE(name)                                                                            \
  ssize_t name(int fd, const void* data, size_t count, off_t at) {                                   \
    if (fault_for(F_CHANGE, on_fd(fd)) != K_NONE || transfer_fault(F_PWRITE, fd, &count)) return -1; \
    NEXT(ssize_t (*)(int, const void*, size_t, off_t), #name);                                       \
    return logged_write(fd, data, fn(fd, data, count, at), at);                                      \
  }
WRAP_PWRITE(pwrite)
WRAP_PWRITE(pwrite64)

/* A short writev keeps its first pieces whole and cuts the one where half
 * of all the bytes asked for falls; each piece written is logged where it
 * went, as a write of its own. */
ssize_t writev(int fd, const struct iovec* vectors, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += vectors[i].iov_len;
  size_t allowed = total;
  if (fault_for(F_CHANGE, on_fd(fd)) != K_NONE || transfer_fault(F_WRITEV, fd, &allowed)) return -1;
  NEXT(ssize_t(*)(int, const struct iovec*, int), "writev");
  struct iovec cut[64];
  int used = 0;
  for (int i = 0; i < count && used < 64 && allowed > 0; ++i) {
    cut[used] = vectors[i];
    if (cut[used].iov_len > allowed) cut[used].iov_len = allowed;
    allowed -= cut[used].iov_len;
    ++used;
  }
  off_t at = g_log_path[0] != '\0' ? real_lseek(fd, 0, SEEK_CUR) : 0;
  ssize_t done = fn(fd, cut, used);
  size_t left = done > 0 ? (size_t)done : 0;
  for (int i = 0; i < used && left > 0; ++i) {
    size_t piece = cut[i].iov_len < left ? cut[i].iov_len : left;
    logged_write(fd, cut[i].iov_base, (ssize_t)piece, at);
    at += (off_t)piece;
    left -= piece;
  }
  return done;
}

#define WRAP_LSEEK(name)                     \
  off_t name(int fd, off_t at, int whence) { \
    FAIL_IF(F_LSEEK, on_fd(fd), -1);         \
    NEXT(off_t (*)(int, off_t, int), #name); \
    return fn(fd, at, whence);               \
  }
WRAP_LSEEK(lseek)
WRAP_LSEEK(lseek64)

#define WRAP_FSTAT(name, type)               \
  int name(int fd, struct type* st) {        \
    FAIL_IF(F_FSTAT, on_fd(fd), -1);         \
    NEXT(int (*)(int, struct type*), #name); \
    return fn(fd, st);                       \
  }
WRAP_FSTAT(fstat, stat)
WRAP_FSTAT(fstat64, stat64)

#define WRAP_PATH_STAT(name, func, type)             \
  int name(const char* path, struct type* st) {      \
    FAIL_IF(func, on_path(path), -1);                \
    NEXT(int (*)(const char*, struct type*), #name); \
    return fn(path, st);                             \
  }
WRAP_PATH_STAT(stat, F_STAT, stat)
WRAP_PATH_STAT(stat64, F_STAT, stat64)
WRAP_PATH_STAT(lstat, F_LSTAT, stat)
WRAP_PATH_STAT(lstat64, F_LSTAT, stat64)

#define WRAP_FSTATAT(name, type)                                    \
  int name(int dir, const char* path, struct type* st, int flags) { \
    FAIL_IF(F_FSTATAT, on_path(path), -1);                          \
    NEXT(int (*)(int, const char*, struct type*, int), #name);      \
    return fn(dir, path, st, flags);                                \
  }
WRAP_FSTATAT(fstatat, stat)
WRAP_FSTATAT(fstatat64, stat64)
WRAP_FSTATAT(newfstatat, stat)

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  FAIL_IF(F_STATX, on_path(path), -1);
  NEXT(int (*)(int, const char*, int, unsigned, struct statx*), "statx");
  return fn(dir, path, flags, mask, st);
}

int fsync(int fd) {
  FAIL_CHANGE_IF(F_FSYNC, on_fd(fd), -1);
  NEXT(int (*)(int), "fsync");
  return logged_sync(fd, fn(fd));
}
int fdatasync(int fd) {
  FAIL_CHANGE_IF(F_FDATASYNC, on_fd(fd), -1);
  NEXT(int (*)(int), "fdatasync");
  return logged_sync(fd, fn(fd));
}

#define WRAP_FTRUNCATE(name)                    \
  int name(int fd, off_t size) {                \
    FAIL_CHANGE_IF(F_FTRUNCATE, on_fd(fd), -1); \
    NEXT(int (*)(int, off_t), #name);           \
    return logged_size(fd, fn(fd, size));       \
  }
WRAP_FTRUNCATE(ftruncate)
WRAP_FTRUNCATE(ftruncate64)

#define WRAP_POSIX_FALLOCATE(name)                                                                                   \
  int name(int fd, off_t at, off_t size) {                                                                           \
    if (fault_for(F_CHANGE, on_fd(fd)) != K_NONE || fault_for(F_POSIX_FALLOCATE, on_fd(fd)) != K_NONE) return errno; \
    NEXT(int (*)(int, off_t, off_t), #name);                                                                         \
    return logged_size(fd, fn(fd, at, size));                                                                        \
  }
WRAP_POSIX_FALLOCATE(posix_fallocate)
WRAP_POSIX_FALLOCATE(posix_fallocate64)

#define WRAP_FALLOCATE(name)                         \
  int name(int fd, int mode, off_t at, off_t size) { \
    FAIL_CHANGE_IF(F_FALLOCATE, on_fd(fd), -1);      \
    NEXT(int (*)(int, int, off_t, off_t), #name);    \
    return logged_size(fd, fn(fd, mode, at, size));  \
  }
WRAP_FALLOCATE(fallocate)
WRAP_FALLOCATE(fallocate64)

int rename(const char* from, const char* to) {
  FAIL_CHANGE_IF(F_RENAME, on_paths(from, to), -1);
  NEXT(int (*)(const char*, const char*), "rename");
  return logged_names(fn(from, to), "rename\n", AT_FDCWD, from, AT_FDCWD, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FAIL_CHANGE_IF(F_RENAMEAT, on_paths(from, to), -1);
  NEXT(int (*)(int, const char*, int, const char*), "renameat");
  return logged_names(fn(from_dir, from, to_dir, to), "rename\n", from_dir, from, to_dir, to);
}
int unlink(const char* path) {
  FAIL_CHANGE_IF(F_UNLINK, on_path(path), -1);
  NEXT(int (*)(const char*), "unlink");
  return logged_names(fn(path), "unlink\n", AT_FDCWD, path, AT_FDCWD, NULL);
}
int unlinkat(int dir, const char* path, int flags) {
  FAIL_CHANGE_IF(F_UNLINKAT, on_path(path), -1);
  NEXT(int (*)(int, const char*, int), "unlinkat");
  return logged_names(fn(dir, path, flags), "unlink\n", dir, path, AT_FDCWD, NULL);
}
int close(int fd) {
  FAIL_IF(F_CLOSE, on_fd(fd), -1);
  NEXT(int (*)(int), "close");
  return fn(fd);
}
int flock(int fd, int operation) {
  FAIL_IF(F_FLOCK, on_fd(fd), -1);
  NEXT(int (*)(int, int), "flock");
  return fn(fd, operation);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  FAIL_CHANGE_IF(F_LINKAT, on_paths(from, to), -1);
  NEXT(int (*)(int, const char*, int, const char*, int), "linkat");
  return logged_link(fn(from_dir, from, to_dir, to, flags), to_dir, to);
}
int link(const char* from, const char* to) {
  FAIL_CHANGE_IF(F_LINK, on_paths(from, to), -1);
  NEXT(int (*)(const char*, const char*), "link");
  return logged_link(fn(from, to), AT_FDCWD, to);
}
int fchmod(int fd, mode_t mode) {
  FAIL_IF(F_FCHMOD, on_fd(fd), -1);
  NEXT(int (*)(int, mode_t), "fchmod");
  return fn(fd, mode);
}

/* Every fcntl command tilmor could use takes an int or a pointer, and both
 * pass the same way as one long on the systems we test on. */
#define WRAP_FCNTL(name)                 \
  int name(int fd, int command, ...) {   \
    va_list args;                        \
    va_start(args, command);             \
    long argument = va_arg(args, long);  \
    va_end(args);                        \
    FAIL_IF(F_FCNTL, on_fd(fd), -1);     \
    NEXT(int (*)(int, int, ...), #name); \
    return fn(fd, command, argument);    \
  }
WRAP_FCNTL(fcntl)
WRAP_FCNTL(fcntl64)

#define WRAP_MKSTEMP(name)                                       \
  int name(char* pattern) {                                      \
    FAIL_CHANGE_IF(F_MKSTEMP, on_path(pattern), -1);             \
    NEXT(int (*)(char*), #name);                                 \
    return logged_open(fn(pattern), AT_FDCWD, pattern, O_CREAT); \
  }
WRAP_MKSTEMP(mkstemp)
WRAP_MKSTEMP(mkstemp64)

#define WRAP_MKOSTEMP(name)                                             \
  int name(char* pattern, int flags) {                                  \
    FAIL_CHANGE_IF(F_MKOSTEMP, on_path(pattern), -1);                   \
    NEXT(int (*)(char*, int), #name);                                   \
    return logged_open(fn(pattern, flags), AT_FDCWD, pattern, O_CREAT); \
  }
WRAP_MKOSTEMP(mkostemp)
WRAP_MKOSTEMP(mkostemp64)

char* realpath(const char* path, char* resolved) {
  FAIL_IF(F_REALPATH, on_path(path), NULL);
  NEXT(char* (*)(const char*, char*), "realpath");
  return fn(path, resolved);
}
