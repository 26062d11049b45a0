// SPDX-License-Identifier: MIT
// The host layer on POSIX systems.
//
// What DOS gave the tool for free is rebuilt here: its read-only attribute
// (the owner's write bit, which binds root too), its text-mode files, its
// command interpreter with the EDIT command, an editor that shows code page
// 850 as letters (the file is handed to it in UTF-8 when the locale's
// character set is UTF-8), and a console that shows code page 850 (converted
// to the locale's character set when iconv knows it).
#include "support/command_line.h"
#include "support/host.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/utf8_to_cp850.h"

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

// DOS refuses to change a file whose read-only attribute is set, whoever
// asks. The owner's write bit plays that attribute here.
bool is_write_protected(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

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

bool File::rewind() { return ::lseek(handle_, 0, SEEK_SET) == 0; }

bool File::reserve([[maybe_unused]] std::uint64_t size) {
#if TILMOR_HAVE_POSIX_FALLOCATE
  int err = posix_fallocate(handle_, 0, static_cast<off_t>(size));
  return err == 0 || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
#else
  return true;              // No posix_fallocate (macOS): no way to reserve, so a yes; a full disk shows at the write.
#endif
}

bool File::truncate(std::uint64_t size) { return ::ftruncate(handle_, static_cast<off_t>(size)) == 0; }

bool File::sync() { return sync_to_device(handle_); }

bool File::is_same_file(const char* path) const {
  struct stat mine;
  struct stat theirs;
  return ::fstat(handle_, &mine) == 0 && ::stat(path, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         mine.st_ino == theirs.st_ino;
}

std::optional<FileId> File::id() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return std::nullopt;
  return FileId{kPosixFileId, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string File::private_name() const {
  // Device and inode name the file whatever name or link it is reached by.
  struct stat st;
  if (::fstat(handle_, &st) != 0) return {};
  char name[64];
  std::snprintf(name, sizeof name, ".tilmor-%llx-%llx.tmp", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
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

File open_read_write(const char* path, bool* in_use) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return File();
  File file(fd, false);
  // Checked on the open file, so the answer is about the file we hold.
  struct stat st;
  if (::fstat(fd, &st) != 0 || is_write_protected(st)) return File();
  // The lock belongs to this open file, so it binds every name and link of
  // it, goes with the last close (or a kill), and is never the editor's:
  // the descriptor is closed when the editor starts.
  if (!lock_or_in_use(fd, in_use)) return File();
  return file;
}

File open_read(const char* path) {
  // A FIFO would block the open until a writer came. O_NONBLOCK means
  // nothing to a regular file, and anything else has no length to read.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  return fd < 0 ? File() : File(fd, false);
}

File open_read_shared(const char* path, bool* in_use) {
  // A FIFO would block the open until a writer came; it is refused below.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return File();
  File file(fd, false);
  struct stat st;
  if (::fstat(fd, &st) != 0) return File();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return File();
  }
  // Shared: readers do not keep each other out, but a run, whose lock is
  // exclusive, is refused while we hold it, and we while it does.
  if (!lock_or_in_use(fd, in_use, LOCK_SH)) return File();
  return file;
}

File open_read_no_link(const char* path, const File& mapping, std::string* why) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = errno == ELOOP ? "a symbolic link" : last_error();
    return File();
  }
  File file(fd, false);
  // Asked of the open file: whatever took the name's place is not read.
  struct stat st;
  struct stat owner;
  if (::fstat(fd, &st) != 0 || ::fstat(mapping.handle_, &owner) != 0) {
    *why = last_error();
    return File();
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return File();
  }
  if (st.st_nlink != 1) {
    *why = "has " + std::to_string(st.st_nlink) + " links";
    return File();
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0 && st.st_uid != owner.st_uid) {
    *why = "owned by uid " + std::to_string(st.st_uid) + ", who could not write the mapping file";
    return File();
  }
  return file;
}

File hold_directory(bool* in_use) {
  // Held on the directory itself, not on a file in it: an editor that saves
  // by rename would take a lock on TILMOR.TMP away with the old file.
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return File();
  File held(fd, false);
  if (!lock_or_in_use(fd, in_use)) return File();
  return held;
}

File create_text(const char* path) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  return fd < 0 ? File() : File(fd, true);
}

File create_new(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return File();
  File file(fd, false);
  // Whatever the umask, the owner's write bit stays: without it the file
  // would count as write-protected and could not be removed again.
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0) ::fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
  return file;
}

bool remove_file(const char* path) {
  struct stat st;
  if (::lstat(path, &st) == 0 && is_write_protected(st)) {
    errno = EACCES;
    return false;
  }
  return ::unlink(path) == 0 || errno == ENOENT;
}

bool rename_file(const char* from, const char* to) { return ::rename(from, to) == 0; }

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

// ------------------------------------------------------------------------------------------------------------
// Directory and names
// ------------------------------------------------------------------------------------------------------------

namespace {

// Copies exactly `count` bytes; a read error, or an end that comes early, is
// a failed copy rather than a shorter one.
bool copy_bytes(int from, int to, std::uint64_t count) {
  char chunk[65536];
  while (count > 0) {
    std::size_t take = count < sizeof chunk ? static_cast<std::size_t>(count) : sizeof chunk;
    ssize_t n = ::read(from, chunk, take);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::size_t done = 0;
    if (!write_all(to, chunk, static_cast<std::size_t>(n), &done)) return false;
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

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

// The copy is made under `scratch` (a name beside `to` that only this run
// uses), synced, renamed over `to`, and then the directory is synced, so the
// backup's bytes and then its name are on the device in that order. A run
// killed on the way leaves `scratch` at most, and the next one removes it.
bool copy_file(const char* from, const char* to, const char* scratch) {
  Descriptor source(::open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (source.get() < 0 || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct stat existing;
  if (::lstat(to, &existing) == 0 && is_write_protected(existing)) return false;

  // A scratch file left by a killed run is of no use to anyone now.
  ::unlink(scratch);
  Descriptor copy(::open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (copy.get() < 0) return false;
  bool ok = copy_bytes(source.get(), copy.get(), static_cast<std::uint64_t>(st.st_size));
  ok = ok && sync_to_device(copy.get());
  ok = copy.close() && ok;
  ok = ok && ::rename(scratch, to) == 0;
  if (!ok) {
    ::unlink(scratch);
    return false;
  }
  std::string_view target(to);
  return sync_directory(std::string(target.substr(0, file_name_start(target))));
}

bool replace_file(const char* to, std::string_view bytes, const char* scratch) {
  struct stat existing;
  if (::lstat(to, &existing) == 0 && is_write_protected(existing)) {
    errno = EACCES;
    return false;
  }
  // As copy_file: the scratch file synced, renamed, then its directory synced.
  ::unlink(scratch);
  Descriptor copy(::open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (copy.get() < 0) return false;
  bool ok = write_all(copy.get(), bytes);
  ok = ok && sync_to_device(copy.get());
  ok = copy.close() && ok;
  ok = ok && ::rename(scratch, to) == 0;
  if (!ok) {
    int saved = errno;
    ::unlink(scratch);
    errno = saved;
    return false;
  }
  std::string_view target(to);
  return sync_directory(std::string(target.substr(0, file_name_start(target))));
}

std::size_t file_name_start(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// ------------------------------------------------------------------------------------------------------------
// Processes
// ------------------------------------------------------------------------------------------------------------

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable called `name` in the directories of PATH; an empty
// entry stands for the current directory, as the shell has it.
std::string find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

using End = CommandOutcome::End;

// Runs argv[0] (looked up on PATH when `search` is set) and waits for it, the
// way system() does: we ignore the keyboard's interrupt and quit while the
// child has them. Says how it ended; `*error` is why it could not be started.
CommandOutcome spawn_and_wait(const std::vector<std::string>& args, bool search, int* error = nullptr) {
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

  // The child gets back the dispositions we had before ignoring them; one
  // that our own parent already ignored stays ignored, as with system().
  sigset_t defaults;
  sigemptyset(&defaults);
  if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int err = search ? posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ)
                   : posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  CommandOutcome outcome;
  outcome.end = End::kNotStarted;
  if (err == 0) {
    outcome.end = End::kExited;
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended == pid && WIFEXITED(status)) outcome.code = static_cast<unsigned long>(WEXITSTATUS(status));
    if (ended == pid && WIFSIGNALED(status)) {
      outcome.end = End::kSignalled;
      outcome.code = static_cast<unsigned long>(WTERMSIG(status));
    }
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  if (error != nullptr) *error = err;
  return outcome;
}

// Set by ConsoleSession: the locale's character set is UTF-8, so the user's
// editor reads and writes UTF-8.
bool g_utf8_locale = false;

constexpr std::string_view kNotRegular = "not a regular file";

// Opens `path` for reading only when it is a regular file: a FIFO there would
// block us, and a link is never followed. Returns why not, or nothing.
std::string open_regular(const char* path, int* fd, struct stat* st) {
  struct stat named;
  if (::lstat(path, &named) != 0) return last_error();
  if (!S_ISREG(named.st_mode)) return std::string(kNotRegular);
  *fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (*fd < 0) return last_error();
  // Whatever took the name's place since the look is not read either.
  if (::fstat(*fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_dev != named.st_dev || st->st_ino != named.st_ino) {
    ::close(*fd);
    *fd = -1;
    return std::string(kNotRegular);
  }
  return {};
}

// Reads up to `limit` bytes, and one more to show that there are more.
bool read_up_to(int fd, std::uint64_t limit, std::string* bytes) {
  char chunk[65536];
  while (bytes->size() <= limit) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Puts `bytes` in place of the file `path`, keeping its permissions: a new
// file beside it is renamed over it, so a link put there is replaced, never
// written through. Returns why not, or nothing.
std::string replace_contents(const char* path, std::string_view bytes, mode_t mode) {
  const std::string temp = conversion_scratch_name(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_error();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return last_error();
  ::fchmod(fd, mode & 0777);
  std::string why;
  if (!write_all(fd, bytes)) why = last_error();
  if (::close(fd) != 0 && why.empty()) why = last_error();
  if (why.empty() && ::rename(temp.c_str(), path) != 0) why = last_error();
  if (!why.empty()) ::unlink(temp.c_str());
  return why;
}

// Hands the code page 850 file `path` to the editor in UTF-8, line ends
// untouched. Returns why not, or nothing.
std::string to_editor_text(const char* path) {
  int raw = -1;
  struct stat st {};
  std::string why = open_regular(path, &raw, &st);
  if (!why.empty()) return why;
  Descriptor fd(raw);
  std::string cp850;
  if (!read_up_to(fd.get(), std::uint64_t{1} << 20, &cp850)) return last_error();

  iconv_t to_utf8 = iconv_open("UTF-8", "CP850");
  if (to_utf8 == reinterpret_cast<iconv_t>(-1)) return "no conversion from code page 850: " + last_error();
  std::string utf8(cp850.size() * 3, '\0');
  char* in = cp850.data();
  std::size_t in_left = cp850.size();
  char* put = utf8.data();
  std::size_t out_left = utf8.size();
  bool converted = iconv(to_utf8, &in, &in_left, &put, &out_left) != static_cast<std::size_t>(-1);
  why = converted ? "" : last_error();
  iconv_close(to_utf8);
  if (!converted) return why;
  utf8.resize(utf8.size() - out_left);
  // Plain ASCII reads the same either way.
  return utf8 == cp850 ? std::string() : replace_contents(path, utf8, st.st_mode);
}

// Turns the editor's UTF-8 file `path` back into code page 850, noting each
// line where a character had to become '?'. A file that is gone, or too big
// for its text to fit `text_limit` bytes even then, is left to the read-back.
// Returns why it was not converted, or nothing.
std::string from_editor_text(const char* path, std::uint64_t text_limit, std::vector<Unmapped>* unmapped) {
  struct stat named;
  if (::lstat(path, &named) != 0 && errno == ENOENT) return {};
  int raw = -1;
  struct stat st {};
  std::string why = open_regular(path, &raw, &st);
  if (!why.empty()) return why;
  Descriptor fd(raw);
  // Each code page 850 byte is at most four bytes of UTF-8, after a
  // byte-order mark of three.
  const std::uint64_t largest = 4 * text_limit + 3;
  if (static_cast<std::uint64_t>(st.st_size) > largest) return {};
  std::string utf8;
  if (!read_up_to(fd.get(), largest, &utf8)) return last_error();
  if (utf8.size() > largest) return {};

  iconv_t to_cp850 = iconv_open("CP850", "UTF-8");
  if (to_cp850 == reinterpret_cast<iconv_t>(-1)) return "no conversion to code page 850: " + last_error();
  auto one = [to_cp850](std::string_view character, char* byte) {
    char* in = const_cast<char*>(character.data());
    std::size_t in_left = character.size();
    char out[4];
    char* put = out;
    std::size_t out_left = sizeof out;
    iconv(to_cp850, nullptr, nullptr, nullptr, nullptr);
    if (iconv(to_cp850, &in, &in_left, &put, &out_left) == static_cast<std::size_t>(-1) || put != out + 1) {
      return false;
    }
    *byte = out[0];
    return true;
  };
  std::string cp850 = utf8_to_cp850(utf8, one, path, unmapped);
  iconv_close(to_cp850);
  return cp850 == utf8 ? std::string() : replace_contents(path, cp850, st.st_mode);
}

// What a shell would read as more than a program's name. A command with none
// of them is that name alone, and is started directly: no shell in between.
constexpr std::string_view kShellMetacharacters = "|&;<>()$`\\\"' \t\n*?[#~=%";

// Runs the editor command `chosen` on `files`.
CommandOutcome run_chosen_editor(const char* chosen, const std::vector<std::string>& files) {
  if (std::string_view(chosen).find_first_of(kShellMetacharacters) == std::string_view::npos) {
    std::vector<std::string> args = {chosen};
    args.insert(args.end(), files.begin(), files.end());
    int error = 0;
    CommandOutcome outcome = spawn_and_wait(args, true, &error);
    // A script with no "#!" line is the shell's to run, as it always was.
    if (outcome.end != End::kNotStarted || error != ENOEXEC) return outcome;
  }
  // The command goes to the shell as written, so "code --wait" works, while
  // the file names follow as separate arguments, never read as shell text.
  std::vector<std::string> args = {"/bin/sh", "-c", std::string(chosen) + " \"$@\"", chosen};
  args.insert(args.end(), files.begin(), files.end());
  CommandOutcome outcome = spawn_and_wait(args, false);
  // The shell's own words for "not found" or "cannot run", and for a
  // command that a signal ended.
  if (outcome.end == End::kExited && outcome.code == 127) outcome.end = End::kNotStarted;
  if (outcome.end == End::kExited && outcome.code > 128 && outcome.code < 128 + 65) {
    outcome.end = End::kSignalled;
    outcome.code -= 128;
  }
  return outcome;
}

// EDIT, the DOS full-screen editor, is the user's own editor here: VISUAL,
// EDITOR, or the first of the usual ones on PATH. Under a UTF-8 locale it
// gets its files in UTF-8, as it shows and saves them.
CommandOutcome run_edit(const std::vector<std::string>& files, std::uint64_t text_limit) {
  std::vector<FileProblem> failures;
  std::vector<std::string> converted;
  if (g_utf8_locale) {
    for (const std::string& file : files) {
      std::string why = to_editor_text(file.c_str());
      if (why.empty()) {
        converted.push_back(file);
      } else {
        failures.push_back({file, "not converted to UTF-8 for the editor: " + why});
      }
    }
  }

  CommandOutcome outcome;
  const char* chosen = non_empty_env("VISUAL");
  if (chosen == nullptr) chosen = non_empty_env("EDITOR");
  if (chosen != nullptr) {
    outcome = run_chosen_editor(chosen, files);
    outcome.program = chosen;
  } else {
    for (const char* name : {"editor", "nano", "vi"}) {
      std::string found = find_on_path(name);
      if (found.empty()) continue;
      std::vector<std::string> args = {found};
      args.insert(args.end(), files.begin(), files.end());
      outcome = spawn_and_wait(args, false);
      outcome.program = name;
      break;
    }
  }

  for (const std::string& file : converted) {
    std::string why = from_editor_text(file.c_str(), text_limit, &outcome.unmapped);
    if (!why.empty()) failures.push_back({file, "not converted back to code page 850: " + why});
  }
  outcome.conversion_failures = std::move(failures);
  return outcome;
}

}  // namespace

CommandOutcome run_command(const char* command_line, std::uint64_t text_limit) {
  std::vector<std::string> words = split_words(command_line);
  if (words.empty()) return {};
  // A command interpreter of the user's own choosing comes first, as on DOS;
  // but unlike DOS, never one that merely lies in the current directory,
  // which anyone who can write there could have put in our way.
  const char* comspec = non_empty_env("COMSPEC");
  std::string interpreter;
  if (comspec != nullptr && is_executable_file(comspec)) {
    interpreter = comspec;
  } else {
    interpreter = find_on_path("command.com");
  }
  if (!interpreter.empty()) {
    CommandOutcome outcome = spawn_and_wait({interpreter, "/C", command_line}, false);
    outcome.program = words[0];
    return outcome;
  }

  if (strcasecmp(words[0].c_str(), "EDIT") == 0) {
    return run_edit(std::vector<std::string>(words.begin() + 1, words.end()), text_limit);
  }
  CommandOutcome outcome = spawn_and_wait(words, true);
  outcome.program = words[0];
  return outcome;
}

// ------------------------------------------------------------------------------------------------------------
// Console
// ------------------------------------------------------------------------------------------------------------

namespace {

// Set up by ConsoleSession when the locale's character set is one iconv knows
// and not ASCII.
iconv_t g_to_console = reinterpret_cast<iconv_t>(-1);

std::string to_console(std::string_view cp850) {
  if (g_to_console == reinterpret_cast<iconv_t>(-1)) return std::string(cp850);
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

struct InputState {
  unsigned char buffer[512];
  std::size_t pos = 0;
  std::size_t len = 0;
  bool ended = false;
};
InputState g_input;

}  // namespace

void print(std::string_view format, const char* argument) {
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
  write_all(1, out);
}

bool print_text(std::string_view text, std::size_t* unmapped) {
  *unmapped = 0;
  if (g_to_console == reinterpret_cast<iconv_t>(-1)) return write_all(1, text);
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

ConsoleSession::ConsoleSession() {
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0') return;
  g_utf8_locale = strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0;
  // ASCII has no letters for the accents: there the code page 850 bytes go
  // out as they are, as they always did.
  for (const char* ascii : {"ANSI_X3.4-1968", "ASCII", "US-ASCII", "646"}) {
    if (strcasecmp(codeset, ascii) == 0) return;
  }
  g_to_console = iconv_open(codeset, "CP850");
}

ConsoleSession::~ConsoleSession() {
  if (g_to_console != reinterpret_cast<iconv_t>(-1)) iconv_close(g_to_console);
  g_to_console = reinterpret_cast<iconv_t>(-1);
  g_utf8_locale = false;
}

}  // namespace tilmor::host
