// SPDX-License-Identifier: MIT
// The host layer on POSIX systems.
//
// What DOS gave the tool for free is rebuilt here: its read-only attribute
// (the owner's write bit, reported in a file's status; refusing such a file
// is the callers' rule), its text-mode files, the starting of programs and
// of a shell (which editor runs is app/editor.cc's choice), and a console
// that shows code page 850 (converted to the locale's character set: UTF-8
// by our own table, any other when iconv knows it).
#include "support/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <langinfo.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#if TILMOR_HAVE_GETRANDOM
#include <sys/random.h>
#endif
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "support/cp850.h"

// The environment the spawned programs get: POSIX declares it in no header.
extern char** environ;

namespace tilmor::host {

// ------------------------------------------------------------------------------------------------------------
// Files
// ------------------------------------------------------------------------------------------------------------

namespace {

bool write_all(int fd, const char* data, std::size_t count, std::size_t* done) {
  *done = 0;
  while (*done < count) {
    ssize_t n = ::write(fd, data + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *done += static_cast<std::size_t>(n);
  }
  return true;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, for the caller that must know whether the close failed.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Takes a lock on an open file (exclusive, or shared with other readers),
// without waiting. A lock that the file system cannot give at all is no
// refusal: only another holder is.
bool lock_or_in_use(int fd, bool* in_use, int kind = LOCK_EX) {
  while (::flock(fd, kind | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (in_use != nullptr) *in_use = true;
    return false;
  }
  return true;
}

// Every sync of ours, a file's or a directory's: its bytes on the device. On
// macOS fsync only hands them to the drive, which may keep them in its cache;
// F_FULLFSYNC asks the drive to write them.
bool sync_to_device(int fd) {
#if TILMOR_HAVE_F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC) == 0;
#else
  return ::fsync(fd) == 0;  // Without F_FULLFSYNC (Linux, the BSDs), fsync waits for the device itself.
#endif
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  return write_all(fd, bytes.data(), bytes.size(), &done);
}

// True when `path` names a socket, which no open() opens (ENXIO); errno stays the open's.
bool is_socket(const char* path) {
  int err = errno;
  struct stat st;
  bool socket = errno == ENXIO && ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
  errno = err;
  return socket;
}

// The mode a new file is made with: without the group's bits, which wait
// until its group is known, so that no one of another group can open it in
// the moment before.
mode_t creation_mode(const Access& access) { return static_cast<mode_t>(access.mode) & 07707; }

// Gives a file just made with creation_mode() exactly the mode `access`
// asks for, the group's bits only when its group is `access.group`.
void finish_access(int fd, const Access& access) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  mode_t wanted = static_cast<mode_t>(access.mode) & 07777;
  if (st.st_gid != static_cast<gid_t>(access.group)) wanted &= ~static_cast<mode_t>(0070);
  if ((st.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
}

// Creates `path` anew, O_EXCL and never through a link, with `access`.
int create_with(const char* path, int flags, const Access& access) {
  int fd = ::open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, creation_mode(access));
  if (fd >= 0) finish_access(fd, access);
  return fd;
}

Status status_from(const struct stat& st) {
  Status status;
  status.regular = S_ISREG(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  // DOS's read-only attribute, played by the owner's write bit.
  status.write_protected = S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
  status.owned = true;
  status.owner = static_cast<std::uint32_t>(st.st_uid);
  status.group = static_cast<std::uint32_t>(st.st_gid);
  status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return status;
}

// Opens `path` to read (and write), never through a symbolic link, never
// blocking.
int open_no_follow(const char* path, bool* link, bool writable = false) {
  if (link != nullptr) *link = false;
  int fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // O_NOFOLLOW refuses a link at the last component with ELOOP (the BSDs: EMLINK).
  if (fd < 0 && (errno == ELOOP || errno == EMLINK) && link != nullptr) {
    struct stat st;
    int saved = errno;
    *link = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    errno = saved;
  }
  return fd;
}

}  // namespace

std::optional<std::uint64_t> File::length() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t File::read(void* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(handle_, static_cast<char*>(data) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::write(const void* data, std::size_t count) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  if (!text_) {
    write_all(handle_, bytes, count, &done);
    return done;
  }
  // Text form: each line feed goes out as carriage return, line feed. Bytes
  // are counted as handed in, a piece at a time, so a short count still says
  // how much of the caller's text reached the file.
  constexpr std::size_t kPiece = 4096;
  char expanded[2 * kPiece];
  while (done < count) {
    std::size_t take = count - done < kPiece ? count - done : kPiece;
    std::size_t used = 0;
    for (std::size_t i = 0; i < take; ++i) {
      if (bytes[done + i] == '\n') expanded[used++] = '\r';
      expanded[used++] = bytes[done + i];
    }
    std::size_t written = 0;
    if (!write_all(handle_, expanded, used, &written)) return done;
    done += take;
  }
  return done;
}

std::size_t File::read_at(std::uint64_t at, void* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(handle_, static_cast<char*>(data) + done, count - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::write_at(std::uint64_t at, const void* data, std::size_t count) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(handle_, bytes + done, count - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::write_pieces(const std::string_view* pieces, std::size_t count) {
  constexpr std::size_t kBatch = 8;  // more than any caller has, far fewer than IOV_MAX
  std::size_t done = 0;
  for (std::size_t first = 0; first < count;) {
    struct iovec vectors[kBatch];
    std::size_t used = 0;
    std::size_t total = 0;
    for (; first < count && used < kBatch; ++first) {
      if (pieces[first].empty()) continue;
      vectors[used++] = {const_cast<char*>(pieces[first].data()), pieces[first].size()};
      total += pieces[first].size();
    }
    // After a write that took fewer bytes than asked, what is left of the
    // pieces goes in the next.
    std::size_t wrote = 0;
    struct iovec* next = vectors;
    while (wrote < total) {
      ssize_t n = ::writev(handle_, next, static_cast<int>(vectors + used - next));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      wrote += static_cast<std::size_t>(n);
      for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
        std::size_t take = left < next->iov_len ? left : next->iov_len;
        next->iov_base = static_cast<char*>(next->iov_base) + take;
        next->iov_len -= take;
        left -= take;
        if (next->iov_len == 0) ++next;
      }
    }
    done += wrote;
    if (wrote != total) break;
  }
  return done;
}

bool File::rewind() { return ::lseek(handle_, 0, SEEK_SET) == 0; }

bool File::reserve([[maybe_unused]] std::uint64_t size) {
#if TILMOR_HAVE_POSIX_FALLOCATE
  int err = posix_fallocate(handle_, 0, static_cast<off_t>(size));
  if (err == 0 || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return true;
  errno = err;  // it says why in its result, not in errno: last_error() reads errno
  return false;
#else
  return true;              // No posix_fallocate (macOS): no way to reserve, so a yes; a full disk shows at the write.
#endif
}

bool File::truncate(std::uint64_t size) { return ::ftruncate(handle_, static_cast<off_t>(size)) == 0; }

bool File::sync() { return sync_to_device(handle_); }

namespace {

FileId id_of(const struct stat& st) {
  return FileId{kPosixFileId, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool File::is_same_file(const char* path) const {
  std::optional<FileId> mine = id();
  struct stat theirs;
  return mine && ::stat(path, &theirs) == 0 && *mine == id_of(theirs);
}

std::optional<FileId> File::id() const {
  if (id_.system != 0) return id_;
  struct stat st;
  if (::fstat(handle_, &st) != 0) return std::nullopt;
  return id_of(st);
}

namespace {

FileStamp stamp_from(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& modified = st.st_mtimespec;
#else
  const struct timespec& modified = st.st_mtim;
#endif
  return {id_of(st), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec};
}

}  // namespace

std::optional<FileStamp> File::stamp() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::optional<FileStamp> stamp_of(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::optional<Status> File::status() const {
  struct stat st;
  if (handle_ < 0 || ::fstat(handle_, &st) != 0) return std::nullopt;
  return status_from(st);
}

std::optional<Status> status_of(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return std::nullopt;
  return status_from(st);
}

void set_access_denied() { errno = EACCES; }

bool File::give_name([[maybe_unused]] const char* path, bool* taken) {
  *taken = false;
#if TILMOR_HAVE_O_TMPFILE
  // Through /proc and AT_SYMLINK_FOLLOW: the AT_EMPTY_PATH form wants a
  // capability that only root has (on kernels before 6.10). linkat never
  // replaces a name.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", handle_);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  *taken = errno == EEXIST;
  return false;
#else
  errno = EOPNOTSUPP;
  return false;
#endif
}

bool File::close() {
  if (handle_ < 0) return true;
  int result = ::close(handle_);
  handle_ = -1;
  return result == 0;
}

bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

File open_read_write(const char* path, Refusal* refusal, Status* status) {
  Refusal ignored;
  Refusal& why = refusal != nullptr ? *refusal : ignored;
  why = Refusal::kSystem;
  int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == EISDIR) why = Refusal::kDirectory;
    if (is_socket(path)) why = Refusal::kNotRegular;
    return File();
  }
  File file(fd, false);
  struct stat st;
  if (::fstat(fd, &st) != 0) return File();
  file.id_ = id_of(st);
  if (status != nullptr) *status = status_from(st);
  // The lock belongs to this open file, so it binds every name and link of
  // it, goes with the last close (or a kill), and is never the editor's:
  // the descriptor is closed when the editor starts.
  bool in_use = false;
  if (!lock_or_in_use(fd, &in_use)) {
    why = Refusal::kInUse;
    return File();
  }
  return file;
}

File open_read_shared(const char* path, Refusal* refusal) {
  Refusal ignored;
  Refusal& why = refusal != nullptr ? *refusal : ignored;
  why = Refusal::kSystem;
  // A FIFO would block the open until a writer came; it is refused below.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (is_socket(path)) why = Refusal::kNotRegular;
    return File();
  }
  File file(fd, false);
  struct stat st;
  if (::fstat(fd, &st) != 0) return File();
  if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? Refusal::kDirectory : Refusal::kNotRegular;
    return File();
  }
  // Shared: readers do not keep each other out, but a run, whose lock is
  // exclusive, is refused while we hold it, and we while it does.
  bool in_use = false;
  if (!lock_or_in_use(fd, &in_use, LOCK_SH)) {
    why = Refusal::kInUse;
    return File();
  }
  return file;
}

File hold_directory(const char*, const Access&, bool* in_use, bool* found) {
  *found = false;
  // Held on the directory itself, not on a file in it (so no lock file): an
  // editor that saves by rename would take a lock on TILMOR.TMP away with the
  // old file.
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return File();
  File held(fd, false);
  if (!lock_or_in_use(fd, in_use)) return File();
  return held;
}

// The process's umask, asked once: nothing in tilmor changes it but this
// look, which puts it straight back.
std::uint32_t file_creation_mask() {
  static const mode_t mask = [] {
    mode_t found = ::umask(0);
    ::umask(found);
    return found;
  }();
  return static_cast<std::uint32_t>(mask);
}

File create_text(const char* path, const Access& access) {
  int fd = create_with(path, O_RDWR, access);
  return fd < 0 ? File() : File(fd, true);
}

File create_new(const char* path, const Access& access) {
  int fd = create_with(path, O_WRONLY, access);
  return fd < 0 ? File() : File(fd, false);
}

File create_unnamed([[maybe_unused]] const std::string& directory, [[maybe_unused]] const Access& access,
                    bool* unsupported) {
  *unsupported = false;
#if TILMOR_HAVE_O_TMPFILE
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode(access));
  if (fd >= 0) {
    finish_access(fd, access);
    return File(fd, false);
  }
  // A kernel or a file system without unnamed files says so in one of these.
  *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
  return File();
#else
  *unsupported = true;  // No O_TMPFILE (all but Linux): a name made with create_new instead.
  errno = EOPNOTSUPP;
  return File();
#endif
}

File open_unfollowed(const char* path, bool* link, bool writable) {
  int fd = open_no_follow(path, link, writable);
  return fd < 0 ? File() : File(fd, false);
}

bool remove_file(const char* path) { return ::unlink(path) == 0 || errno == ENOENT; }

bool rename_without_replacing(const char* from, const char* to, bool* taken) {
  // link() fails on any name that exists, a link included; rename() would replace it.
  *taken = false;
  if (::link(from, to) != 0) {
    *taken = errno == EEXIST;
    return false;
  }
  if (::unlink(from) != 0) {
    int saved = errno;
    ::unlink(to);
    errno = saved;
    return false;
  }
  return true;
}

bool sync_directory(const std::string& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool ok = sync_to_device(fd);
  // Closing a descriptor opened for reading loses nothing; keep the sync's own error.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool replace_name(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool random_bytes(void* data, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
#if TILMOR_HAVE_GETRANDOM
  while (done < count) {
    ssize_t got = ::getrandom(bytes + done, count - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // A kernel older than the call (ENOSYS) still has the device.
  if (done == count) return true;
#endif
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  while (done < count) {
    ssize_t got = ::read(fd, bytes + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return done == count;
}

// ------------------------------------------------------------------------------------------------------------
// Directory and names
// ------------------------------------------------------------------------------------------------------------

PathKind path_kind(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::kAbsent : PathKind::kUnknown;
  return S_ISREG(st.st_mode) ? PathKind::kRegularFile : PathKind::kOther;
}

std::optional<std::string> real_directory(const char* path) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string directory(resolved);
  std::free(resolved);
  directory.resize(file_name_start(directory));
  return directory;
}

std::vector<std::string> directory_names(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::size_t file_name_start(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

bool same_name(std::string_view a, std::string_view b) { return a == b; }

std::string local_time_text(std::int64_t modified) {
  // Nanoseconds; a time before 1970 rounds down too.
  std::int64_t seconds = modified / 1000000000 - (modified % 1000000000 < 0 ? 1 : 0);
  auto when = static_cast<std::time_t>(seconds);
  struct tm local;
  char text[32];
  if (::localtime_r(&when, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return {};
  }
  return text;
}

// ------------------------------------------------------------------------------------------------------------
// Processes
// ------------------------------------------------------------------------------------------------------------

namespace {

// What the child of spawn_and_wait does between vfork and the program: only
// calls that are safe there, and nothing that allocates. It shares our memory
// until execve, so its error is left in `*failure` for us to read.
// The places PATH gives for `name`, in its order; an empty entry stands for
// the current directory, as the shell has it.
std::vector<std::string> path_candidates(std::string_view name, std::string_view path) {
  std::vector<std::string> candidates;
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    candidates.push_back(std::string(dir.empty() ? "." : dir).append("/").append(name));
    if (colon == std::string_view::npos) return candidates;
    path.remove_prefix(colon + 1);
  }
}

// The signals that ask us to end, which a run must not die of while the
// editor has its files (the terminal closed, a shutdown): spawn_and_wait
// catches them until the editor ends, so that they are converted back.
constexpr int kEndingSignals[] = {SIGHUP, SIGTERM};

// The first of them that came while a child ran, 0 for none.
volatile std::sig_atomic_t g_interruption = 0;

// Notes the signal and lets the next one of either end us at once, as if
// nothing were caught: a user who asks twice is not kept waiting.
extern "C" void note_interruption(int signal) {
  if (g_interruption == 0) g_interruption = signal;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int ending : kEndingSignals) sigaction(ending, &dfl, nullptr);
}

// The vfork child: sets up its signals, then runs argv[0], or with
// `candidates` (null-terminated) each in turn, as posix_spawnp's PATH search
// does: past the ones that do not have it; a script with no "#!" line stops
// the search with ENOEXEC, never run by a shell here.
[[noreturn]] void exec_child(char* const* argv, const char* const* candidates, const sigset_t& mask, bool default_int,
                             bool default_quit, const bool* caught, volatile int* failure) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (default_int) sigaction(SIGINT, &dfl, nullptr);
  if (default_quit) sigaction(SIGQUIT, &dfl, nullptr);
  // Our handler would run here, on the memory we share, until execve.
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (caught[i]) sigaction(kEndingSignals[i], &dfl, nullptr);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (*argv[0] == '\0') {
    *failure = ENOENT;
    ::_exit(127);
  }
  if (candidates == nullptr) {
    ::execve(argv[0], argv, environ);
    *failure = errno;
    ::_exit(127);
  }
  bool denied = false;
  for (; *candidates != nullptr; ++candidates) {
    ::execve(*candidates, argv, environ);
    switch (errno) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
      case ENAMETOOLONG:
        break;
      default:
        *failure = errno;
        ::_exit(127);
    }
  }
  *failure = denied ? EACCES : ENOENT;
  ::_exit(127);
}

// Runs argv[0] (looked up on PATH when `search` is set) and waits for it, the
// way system() does: we ignore the keyboard's interrupt and quit while the
// child has them. The child gets back the dispositions we had before ignoring
// them: one that our own parent already ignored stays ignored, as with
// system(). A hangup or termination is caught meanwhile, never ignored, which
// the child would inherit and outlive its terminal with: it is noted for the
// caller, and the child has the default. Every other disposition the child
// inherits as it is, which execve makes the default for any we handle.
// vfork rather than posix_spawn, which on glibc sets every signal's
// disposition in the child, a hundred calls and more, to be sure that no
// handler of ours runs there.
ProgramEnd spawn_and_wait(const std::vector<std::string>& args, bool search) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_quit {};
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  const bool default_int = old_int.sa_handler != SIG_IGN;
  const bool default_quit = old_quit.sa_handler != SIG_IGN;
  struct sigaction catcher {};
  catcher.sa_handler = note_interruption;
  sigemptyset(&catcher.sa_mask);
  for (int ending : kEndingSignals) sigaddset(&catcher.sa_mask, ending);
  g_interruption = 0;
  struct sigaction old_ending[std::size(kEndingSignals)] = {};
  bool caught[std::size(kEndingSignals)] = {};
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &old_ending[i]);
    caught[i] = old_ending[i].sa_handler != SIG_IGN;
    if (caught[i]) sigaction(kEndingSignals[i], &catcher, nullptr);
  }

  // No signal reaches the child until it has set its dispositions: it shares
  // our memory and stack till execve.
  sigset_t all;
  sigset_t mask;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &mask);
  // Worked out here, where memory can be had: the child may allocate none.
  std::vector<std::string> candidates;
  std::vector<const char*> candidate_list;
  if (search && std::strchr(argv[0], '/') == nullptr) {
    const char* path = std::getenv("PATH");
    candidates = path_candidates(argv[0], path != nullptr ? path : "/bin:/usr/bin");
    for (const std::string& candidate : candidates) candidate_list.push_back(candidate.c_str());
    candidate_list.push_back(nullptr);
  }
  // Volatile, as the child reads it from the stack that vfork shares.
  const char* const* volatile child_candidates = candidate_list.empty() ? nullptr : candidate_list.data();
  volatile int failure = 0;
  char* const* child_argv = argv.data();
  pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork): the child only sets up and execs
  // The child makes only calls that take no lock and allocate nothing
  // (sigaction, sigprocmask, execve), as posix_spawn's own child does, and
  // never returns from here.
  if (pid == 0) {
    exec_child(child_argv, child_candidates, mask, default_int, default_quit,  // NOLINT(clang-analyzer-unix.Vfork)
               caught, &failure);
  }
  int err = pid < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &mask, nullptr);

  ProgramEnd ended;
  ended.how = ProgramEnd::How::kNotStarted;
  int status = 0;
  pid_t done = -1;
  if (pid > 0) {
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // The child's own error when it never reached the program.
    if (failure != 0) err = failure;
  }
  // A script with no "#!" line is the shell's to run.
  ended.for_an_interpreter = err == ENOEXEC;
  if (pid > 0 && err == 0) {
    ended.how = ProgramEnd::How::kExited;
    if (done == pid && WIFEXITED(status)) ended.code = static_cast<unsigned long>(WEXITSTATUS(status));
    if (done == pid && WIFSIGNALED(status)) {
      ended.how = ProgramEnd::How::kSignalled;
      ended.code = static_cast<unsigned long>(WTERMSIG(status));
    }
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  // Back to what they were: from here one ends us at once, as before.
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (caught[i]) sigaction(kEndingSignals[i], &old_ending[i], nullptr);
  }
  if (g_interruption == SIGHUP) ended.interruption = "SIGHUP";
  if (g_interruption == SIGTERM) ended.interruption = "SIGTERM";
  return ended;
}

}  // namespace

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

bool is_group_member(std::uint32_t user, std::uint32_t group) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  std::string name;
  if (::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (static_cast<std::uint32_t>(found->pw_gid) == group) return true;
    name = found->pw_name;
  }
  if (name.empty()) return false;
  struct group members;
  struct group* listed = nullptr;
  std::vector<char> group_buffer(65536);
  if (::getgrgid_r(static_cast<gid_t>(group), &members, group_buffer.data(), group_buffer.size(), &listed) != 0 ||
      listed == nullptr) {
    return false;
  }
  for (char** member = listed->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name == *member) return true;
  }
  return false;
}

std::string user_name(std::uint32_t user) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

std::string account_name(const std::string&) { return {}; }

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool is_program(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  for (const std::string& candidate : path_candidates(name, path)) {
    if (is_program(candidate.c_str())) return candidate;
  }
  return {};
}

// POSIX has no command interpreter of its own for DOS command lines: only one
// that the user chose (a DOS emulator's, say), which knows its own commands.
std::string system_interpreter() { return {}; }

bool interpreter_finds(const std::string& interpreter, const char*) { return !interpreter.empty(); }

std::string default_editor() { return {}; }

std::string_view shell_metacharacters() { return "|&;<>()$`\\\"' \t\n*?[#~=%"; }

ProgramEnd run_program(const std::vector<std::string>& words, bool search) { return spawn_and_wait(words, search); }

ProgramEnd run_in_interpreter(const std::string& interpreter, std::string_view line) {
  return spawn_and_wait({interpreter, "/C", std::string(line)}, false);
}

ProgramEnd run_in_shell(const std::string&, std::string_view command, const std::vector<std::string>& files) {
  // The command goes to the shell as written, while the file names follow
  // as separate arguments, never read as shell text.
  std::vector<std::string> args = {"/bin/sh", "-c", std::string(command) + " \"$@\"", std::string(command)};
  args.insert(args.end(), files.begin(), files.end());
  ProgramEnd ended = spawn_and_wait(args, false);
  // The shell's own words for "not found" or "cannot run", and for a
  // command that a signal ended.
  if (ended.how == ProgramEnd::How::kExited && ended.code == 127) ended.how = ProgramEnd::How::kNotStarted;
  if (ended.how == ProgramEnd::How::kExited && ended.code > 128 && ended.code < 128 + 65) {
    ended.how = ProgramEnd::How::kSignalled;
    ended.code -= 128;
  }
  ended.for_an_interpreter = false;
  return ended;
}

// ------------------------------------------------------------------------------------------------------------
// Console
// ------------------------------------------------------------------------------------------------------------

namespace {

// How print() shows code page 850 on this console, as ConsoleSession found
// the locale's character set: UTF-8 through our own table (no converter to
// load), ASCII and an unknown one as the bytes are, any other through iconv,
// opened only when the first message is printed, since most runs print none
// before the question and iconv_open loads a module. Globals since the locale
// is the process's own, set up once for the run.
enum class ConsoleSet { kBytes, kUtf8, kIconv };
ConsoleSet g_console_set = ConsoleSet::kBytes;
// The locale's character set when it is neither UTF-8 nor ASCII: also what
// the editor is told it will not get the header's letters in.
std::string g_other_codeset;
iconv_t g_to_console = reinterpret_cast<iconv_t>(-1);
bool g_iconv_tried = false;

// The converter to the console's character set (kIconv only), opened the
// first time it is asked for; (iconv_t)-1 when iconv has none.
iconv_t console_converter() {
  if (!g_iconv_tried) {
    g_iconv_tried = true;
    g_to_console = iconv_open(g_other_codeset.c_str(), "CP850");
  }
  return g_to_console;
}

std::string to_console(std::string_view cp850) {
  if (g_console_set == ConsoleSet::kUtf8) return cp850_to_utf8(cp850);
  if (g_console_set == ConsoleSet::kBytes) return std::string(cp850);
  if (console_converter() == reinterpret_cast<iconv_t>(-1)) return std::string(cp850);
  std::string out(cp850.size() * 3 + 1, '\0');
  char* in = const_cast<char*>(cp850.data());
  std::size_t in_left = cp850.size();
  char* put = out.data();
  std::size_t out_left = out.size();
  iconv(g_to_console, nullptr, nullptr, nullptr, nullptr);
  if (iconv(g_to_console, &in, &in_left, &put, &out_left) == static_cast<std::size_t>(-1)) {
    return std::string(cp850);
  }
  out.resize(out.size() - out_left);
  return out;
}

// Standard input's buffer, and whether it has ended for good. A global since
// read_char is one character at a time from the one standard input, and what
// a read took in beyond that character belongs to the next call.
struct InputState {
  unsigned char buffer[512];
  std::size_t pos = 0;
  std::size_t len = 0;
  bool ended = false;
};
InputState g_input;

}  // namespace

bool open_standard_streams(OpenedStreams* opened) {
  bool* said[3] = {&opened->input, &opened->output, &opened->error};
  // Opened in order, each takes the lowest free descriptor: the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (null != fd) {
      if (null >= 0) ::close(null);
      return false;
    }
    *said[fd] = true;
  }
  return true;
}

bool close_standard_output() {
  // The null device is open before the close, so that descriptor 1 is never
  // free for a file opened later.
  int null = ::open("/dev/null", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  int result = ::close(1);
  int err = errno;
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  errno = err;
  return result == 0 || err == EINTR;
}

bool print(std::string_view format, const char* argument) {
  std::string out;
  std::size_t slot = format.find("%s");
  if (slot == std::string_view::npos) {
    out = to_console(format);
  } else {
    // The argument is the user's own text, already in the console's
    // encoding: it is placed between the converted halves, untouched.
    out = to_console(format.substr(0, slot));
    out.append(argument != nullptr ? argument : "");
    out.append(to_console(format.substr(slot + 2)));
  }
  return write_all(1, out);
}

bool print_text(std::string_view text, std::size_t* unmapped) {
  *unmapped = 0;
  // UTF-8 has a form for every code page 850 character.
  if (g_console_set == ConsoleSet::kUtf8) return write_all(1, cp850_to_utf8(text));
  if (g_console_set == ConsoleSet::kBytes || console_converter() == reinterpret_cast<iconv_t>(-1)) {
    return write_all(1, text);
  }
  // No character set takes more than four bytes for one of code page 850.
  std::string out(text.size() * 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* put = out.data();
  std::size_t out_left = out.size();
  iconv(g_to_console, nullptr, nullptr, nullptr, nullptr);
  while (in_left > 0) {
    if (iconv(g_to_console, &in, &in_left, &put, &out_left) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // One code page 850 byte is one character: it becomes '?', and on.
    *put++ = '?';
    --out_left;
    ++in;
    --in_left;
    ++*unmapped;
    iconv(g_to_console, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(out.size() - out_left);
  return write_all(1, out);
}

void print_error(std::string_view line) { write_all(2, line); }

std::string last_error() { return std::strerror(errno); }

int read_char() {
  InputState& in = g_input;
  if (in.ended) return -1;
  if (in.pos == in.len) {
    ssize_t n;
    do {
      n = ::read(0, in.buffer, sizeof in.buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      in.ended = true;
      return -1;
    }
    in.pos = 0;
    in.len = static_cast<std::size_t>(n);
  }
  unsigned char c = in.buffer[in.pos++];
  if (c == 0x1A) {
    in.ended = true;
    return -1;
  }
  return c;
}

// ------------------------------------------------------------------------------------------------------------
// Character set
// ------------------------------------------------------------------------------------------------------------

// The locale's character set is UTF-8, as ConsoleSession found it: then the
// user's editor reads and writes UTF-8 too.
bool editor_reads_utf8() { return g_console_set == ConsoleSet::kUtf8; }

namespace {

// The name of the locale that the character type comes from, as
// setlocale(LC_CTYPE, "") takes it: LC_ALL, else LC_CTYPE, else LANG, the
// first that is set and not empty.
const char* character_type_locale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// True for a codeset that is UTF-8 by either of its usual spellings.
bool is_utf8_codeset(std::string_view codeset) {
  for (std::string_view utf8 : {"UTF-8", "utf8"}) {
    if (codeset.size() == utf8.size() && strncasecmp(codeset.data(), utf8.data(), utf8.size()) == 0) return true;
  }
  return false;
}

// True when the locale's name says UTF-8 as its codeset
// (language_TERRITORY.codeset@modifier): "C.UTF-8", "fr_FR.utf8".
bool names_utf8(const char* locale) {
  const char* dot = std::strchr(locale, '.');
  if (dot == nullptr) return false;
  std::string_view codeset(dot + 1);
  return is_utf8_codeset(codeset.substr(0, codeset.find('@')));
}

}  // namespace

std::string editor_other_character_set() { return g_other_codeset; }

ConsoleSession::ConsoleSession() {
  // A locale whose name says UTF-8 needs nothing loaded to know it: its name
  // is the answer. Setting up the locale's character type, all that we
  // would ask of it, is a large share of a short run (bench/README.md).
  if (names_utf8(character_type_locale())) {
    g_console_set = ConsoleSet::kUtf8;
    return;
  }
  // Else only the character type: it gives the codeset. The messages stay
  // the C locale's, so a reason strerror() gives is in English, and no
  // catalogue of the user's language is loaded.
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0') return;
  if (is_utf8_codeset(codeset)) {
    g_console_set = ConsoleSet::kUtf8;
    return;
  }
  // ASCII has no letters for the accents: there the code page 850 bytes go
  // out as they are, as they always did.
  for (const char* ascii : {"ANSI_X3.4-1968", "ASCII", "US-ASCII", "646"}) {
    if (strcasecmp(codeset, ascii) == 0) return;
  }
  g_other_codeset = codeset;
  g_console_set = ConsoleSet::kIconv;
}

ConsoleSession::~ConsoleSession() {
  if (g_to_console != reinterpret_cast<iconv_t>(-1)) iconv_close(g_to_console);
  g_to_console = reinterpret_cast<iconv_t>(-1);
  g_iconv_tried = false;
  g_console_set = ConsoleSet::kBytes;
  g_other_codeset.clear();
}

}  // namespace tilmor::host
