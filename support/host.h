// SPDX-License-Identifier: MIT
// The host layer: the few services tilmor takes from the system it runs on.
//
// The tool was made for a DOS machine, where the operating system, its command
// interpreter and its editor provided these. Here each platform has one file
// (host_posix.cc, host_win32.cc) that keeps the promise written beside each
// operation, so the rest of the program never asks which system it is on.
#ifndef TILMOR_SUPPORT_HOST_H
#define TILMOR_SUPPORT_HOST_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilmor::host {

// ------------------------------------------------------------------------------------------------------------
// Files
// ------------------------------------------------------------------------------------------------------------

// What tells one file from every other while it exists: device and inode number on POSIX, volume serial
// number and file ID on Windows. `system` says which of the two the numbers are.
struct FileId {
  std::uint32_t system = 0;  // kPosixFileId or kWindowsFileId
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
inline constexpr std::uint32_t kPosixFileId = 1;
inline constexpr std::uint32_t kWindowsFileId = 2;

// What a file looked like at one moment: a file put in its place, or written, since then looks different.
struct FileStamp {
  FileId id;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // the modification time, in the system's finest unit
  bool operator==(const FileStamp&) const = default;
};

// Why open_read_write gave no file where the system itself opened it or said no in its own words (kSystem:
// last_error() has them).
// kNotRegular: a FIFO or a device, which open_read_shared refuses and so does open_read_write on Windows (POSIX
// opens it, its status saying so); a socket, which no open opens, for both.
enum class Refusal { kSystem, kInUse, kDirectory, kNotRegular };

// What a file is, as the system says. Owners are user IDs and a mode on POSIX (`owned`), SIDs and an access list
// on Windows (`secured`, read on an open handle); neither where the system or the volume keeps none (FAT).
struct Status {
  bool regular = false;          // a regular file: no directory, FIFO, device or socket
  bool directory = false;        // a directory
  std::uint64_t length = 0;      // its length in bytes, when regular
  std::uint64_t links = 0;       // the names (hard links) it has; 0 where the system cannot say (Windows, by name)
  bool write_protected = false;  // a regular file marked read-only: POSIX, its owner's write bit clear; Windows,
                                 // FILE_ATTRIBUTE_READONLY. The system lets root write it all the same
  bool owned = false;            // the three below are known (POSIX)
  std::uint32_t owner = 0;       // user ID
  std::uint32_t group = 0;       // group ID
  std::uint32_t mode = 0;        // permission bits, 07777
  bool secured = false;          // the rest below are known (Windows, an open file's)
  std::string owner_sid;         // the owner's SID, "S-1-5-21-..."
  bool owner_is_user = false;    // the owner is the user this process runs as
  bool owner_is_system = false;  // the owner is SYSTEM (S-1-5-18)
  bool owner_is_administrators = false;  // the owner is the Administrators group (S-1-5-32-544)
  // An allow entry of its access list gives FILE_WRITE_DATA, FILE_APPEND_DATA, WRITE_DAC, WRITE_OWNER, DELETE,
  // GENERIC_WRITE or GENERIC_ALL to a SID but the owner, SYSTEM and Administrators; a missing (NULL) list lets
  // everyone. Each entry as it stands: who is in a group it names is not looked at.
  bool others_may_write = false;
  // The SIDs whose first entry about reading (FILE_READ_DATA, GENERIC_READ, GENERIC_ALL) allows it, in the list's
  // order; Everyone (S-1-1-0) for a NULL list. And those whose first such entry denies it.
  std::vector<std::string> readers;
  std::vector<std::string> denied_readers;
};

// Who may use a file the host makes, as the caller decided it. POSIX: the file ends with exactly the permission
// bits `mode` (no umask taken off again), the group's among them only when the file's group is `group`, and has
// never more for a moment. Windows: a protected access list, nothing inherited from the directory, with full
// control for this user and, unless `alone`, for SYSTEM and Administrators and reading for the SIDs `readers`
// but those `denied` (who may be in a group of `readers`); no right for anyone else. The file is not made where
// that list cannot be.
struct Access {
  std::uint32_t mode = 0600;
  std::uint32_t group = 0;
  bool alone = true;
  std::vector<std::string> readers;
  std::vector<std::string> denied;
};

// An open file, closed exactly once: by close() or when it goes out of scope.
class File {
 public:
  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept : handle_(other.handle_), text_(other.text_), id_(other.id_) { other.handle_ = -1; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      text_ = other.text_;
      id_ = other.id_;
      other.handle_ = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // True when the file is open.
  explicit operator bool() const { return handle_ >= 0; }

  // Length in bytes; the position does not move. Empty when it cannot be had, or for anything but a regular file.
  std::optional<std::uint64_t> length() const;

  // Reads until `count` bytes are in or the file ends; returns the bytes read.
  std::size_t read(void* data, std::size_t count);

  // Writes all of `data` unless the device refuses; returns how many of its bytes went out.
  std::size_t write(const void* data, std::size_t count);

  // Reads from byte `at` until `count` bytes are in or the file ends; returns the bytes read. The position is left
  // unspecified (POSIX: it does not move).
  std::size_t read_at(std::uint64_t at, void* data, std::size_t count);

  // Writes all of `data` at byte `at` unless the device refuses; returns how many of its bytes went out. The
  // position is left unspecified (POSIX: it does not move).
  std::size_t write_at(std::uint64_t at, const void* data, std::size_t count);

  // Writes `pieces` one after the other, untranslated, as one write where the system has one (POSIX: writev);
  // returns how many of their bytes went out, all of them unless the device refuses.
  std::size_t write_pieces(const std::string_view* pieces, std::size_t count);

  // Moves the position to the start of the file.
  bool rewind();

  // Reserves room for `size` bytes; false only when there is none (no way to reserve is a yes).
  bool reserve(std::uint64_t size);

  // Cuts or extends the file to `size` bytes.
  bool truncate(std::uint64_t size);

  // Returns once everything written has reached the device (fsync; macOS: F_FULLFSYNC; Windows: FlushFileBuffers).
  bool sync();

  // True when `path` names this same file (a link to it included).
  bool is_same_file(const char* path) const;

  // This file's identity, the same through every name and link that reaches it; a file opened by
  // open_read_write() took it at the open, and answers without asking the system again.
  std::optional<FileId> id() const;

  // Its identity, length and modification time now.
  std::optional<FileStamp> stamp() const;

  // What the open file is now; empty when the system cannot say.
  std::optional<Status> status() const;

  // Gives a file made by create_unnamed the name `path`, on the device once the directory is synced; never replaces
  // what is there (false, *taken).
  bool give_name(const char* path, bool* taken);

  // Closes now; returns false when the system reports an error.
  bool close();

 private:
  friend File open_read_write(const char*, Refusal*, Status*);
  friend File open_read_shared(const char*, Refusal*);
  friend File create_text(const char*, const Access&);
  friend File create_new(const char*, const Access&);
  friend File create_unnamed(const std::string&, const Access&, bool*);
  friend File hold_directory(const char*, const Access&, bool*, bool*);
  friend File open_unfollowed(const char*, bool*, bool);
  File(int handle, bool text) : handle_(handle), text_(text) {}

  int handle_ = -1;
  bool text_ = false;
  FileId id_{};  // system 0 until it is known: an open file's identity never changes
};

// True when a file or directory of that name exists; access rights are not looked at.
bool exists(const char* path);

// Opens an existing file (no directory) to read and write, untranslated, held from other runs till closed, and
// says what it was at the open (*status); else says why. Even a write-protected one: the system lets root.
File open_read_write(const char* path, Refusal* refusal = nullptr, Status* status = nullptr);

// Opens an existing regular file for reading only, untranslated, held from writing runs till closed (POSIX: a
// shared lock; Windows: no other writer); else says why.
File open_read_shared(const char* path, Refusal* refusal = nullptr);

// Holds the current directory against other runs until closed, released however the run ends; or fails (*in_use).
// POSIX locks the directory itself. Windows holds a lock file `lock_name` there: one it made, with the access list
// `access` asks for (as create_new's), deleted as the hold ends, or (*found) what already stood at that name, opened
// without following a reparse point, held the same way, never deleted, for the caller to judge by its status()
// before relying on the hold.
File hold_directory(const char* lock_name, const Access& access, bool* in_use, bool* found);

// Opens an existing file for reading (and writing too when `writable`, never creating or cutting it), no byte
// translated, never through a symbolic link (Windows: any reparse point; then *link) and never blocking, even on a
// FIFO.
File open_unfollowed(const char* path, bool* link, bool writable = false);

// The permission bits the system takes away from every file made (POSIX: the umask); 0 on Windows.
std::uint32_t file_creation_mask();

// Creates a new text file (each line feed written as CR LF) with `access`; fails if the name exists, even as a
// link.
File create_text(const char* path, const Access& access);

// Creates a new file to write, untranslated, with `access`; fails if the name exists, even as a link.
File create_new(const char* path, const Access& access);

// A new file to write, untranslated, in `directory` ("" the current one) but with no name yet, with `access`;
// give_name() names it. Fails, *unsupported, where the system or the file system has no such file (Windows never
// has); then use create_new.
File create_unnamed(const std::string& directory, const Access& access, bool* unsupported);

// Removes a file, not looking at its protection (Windows itself keeps a read-only one); true when none of that
// name is left (none there is a yes).
bool remove_file(const char* path);

// Gives the file `from` the name `to` as well, then takes `from` away; never replaces what is at `to` (false,
// *taken). On the device once the directory is synced (Windows: written through).
bool rename_without_replacing(const char* from, const char* to, bool* taken);

// Returns once the names made and removed in `directory` ("" is the current one) are on the device; Windows: yes.
bool sync_directory(const std::string& directory);

// Renames `from` to `to`, replacing the file or link that stands at `to` (never what a link leads to); on the device
// once the directory is synced (Windows: written through). A file open here cannot be renamed on Windows.
bool replace_name(const char* from, const char* to);

// Fills `data` from the system's random source (POSIX: getrandom, else /dev/urandom; Windows: RtlGenRandom), never
// from the clock; false when the source gives nothing.
bool random_bytes(void* data, std::size_t count);

// ------------------------------------------------------------------------------------------------------------
// Directory and names
// ------------------------------------------------------------------------------------------------------------

// What stands at `path`, links not followed.
enum class PathKind { kAbsent, kRegularFile, kOther, kUnknown };
PathKind path_kind(const char* path);

// The directory that really holds the file `path` names, links resolved, ending in a separator.
std::optional<std::string> real_directory(const char* path);

// The identity, length and modification time of what stands at `path`, a link not followed.
std::optional<FileStamp> stamp_of(const char* path);

// What stands at `path`, a link not followed; empty when the system cannot say (none there included). Windows
// reads only the name's attributes: `links` is 0.
std::optional<Status> status_of(const char* path);

// Leaves last_error() saying what the system says when it refuses access (POSIX: EACCES; Windows:
// ERROR_ACCESS_DENIED), for a refusal of the caller's own.
void set_access_denied();

// The names in `directory` ("" the current one), without "." and ".."; empty when it cannot be read.
std::vector<std::string> directory_names(const std::string& directory);

// Where the file-name part of `path` begins: after its last directory separator or drive colon.
std::size_t file_name_start(std::string_view path);

// True when `a` and `b` name the same entry of one directory as the system compares names (POSIX: byte for byte;
// Windows: without case, as NTFS and FAT fold it).
bool same_name(std::string_view a, std::string_view b);

// A FileStamp's `modified` as this system's local date and time, "2027-01-31 09:05:00"; empty when it cannot say.
std::string local_time_text(std::int64_t modified);

// ------------------------------------------------------------------------------------------------------------
// Processes
// ------------------------------------------------------------------------------------------------------------

// The effective user ID (Windows: 0).
std::uint32_t effective_user();

// True when the user `user` belongs to the group `group`, as its primary group or a listed member (Windows: no).
bool is_group_member(std::uint32_t user, std::uint32_t group);

// The user's login name; empty when the user database has none for that ID (Windows: always).
std::string user_name(std::uint32_t user);

// The account a SID names, as "DOMAIN\name" ("name" where it has no domain); empty when the system has no name for
// it (POSIX: always).
std::string account_name(const std::string& sid);

// The value of the environment variable `name`; empty when it is not set, or set to nothing.
std::string environment(const char* name);

// True when `path` names a program we could start (POSIX: an executable regular file; Windows: a file).
bool is_program(const char* path);

// The first program called `name` where the command interpreter looks (POSIX: each directory of PATH, an empty
// entry the current one; Windows: the current directory, then each of PATH); empty when there is none.
std::string find_program(const char* name);

// The system's own command interpreter, for when the user names none (Windows: cmd.exe); empty on POSIX.
std::string system_interpreter();

// True when the command interpreter `interpreter` ("" for none) would start a program of its own for the command
// `name` (POSIX: whenever there is one, an interpreter the user chose being taken to know its commands; Windows:
// `name` with an extension of PATHEXT in the current directory or on PATH, as cmd.exe looks, whatever `interpreter`).
bool interpreter_finds(const std::string& interpreter, const char* name);

// The editor to start when the user names none (Windows: notepad.exe); empty on POSIX, where none is everywhere.
std::string default_editor();

// What the system's shell reads as more than a program's name, so that a command holding none of them can be
// started directly (POSIX); empty on Windows, where the system itself reads every command line.
std::string_view shell_metacharacters();

// How a program that we started and waited for ended.
struct ProgramEnd {
  // kNotStarted: it could not be started, or the interpreter it was given to could not find or run it.
  // kSignalled: a signal ended it, or the shell it ran in.
  enum class How { kNotStarted, kExited, kSignalled };
  How how = How::kNotStarted;
  unsigned long code = 0;  // the exit status (kExited) or the signal's number (kSignalled)
  // kNotStarted only: the system would not start it itself, but an interpreter may (POSIX: a script with no "#!"
  // line; Windows: anything CreateProcess cannot start, as a .cmd or .bat file is).
  bool for_an_interpreter = false;
  // What asked us to end while it ran, caught so that we waited for it all the same (POSIX: "SIGHUP" or "SIGTERM",
  // the first; a second, or any while it is not running, ends us at once); empty for nothing (Windows: always).
  std::string interruption;
};

// Starts the program `words[0]` with the rest as its arguments, our standard streams and directory, and waits until
// it ends (as the three below do, with SIGHUP and SIGTERM caught meanwhile, unless ignored, and the default in it):
// POSIX looks a name without "/" up on PATH when `search`; Windows gives the words, joined by blanks and each a piece
// of command line already, to CreateProcess, which looks the program up itself when `search`.
ProgramEnd run_program(const std::vector<std::string>& words, bool search);

// Hands the command line `line` to the DOS-style command interpreter `interpreter` ("interpreter /C line") and waits.
ProgramEnd run_in_interpreter(const std::string& interpreter, std::string_view line);

// Runs the command line `command` with the words `files` after it through the system's shell, and waits (POSIX:
// sh -c 'command "$@"', the files its own arguments, never read as shell text; Windows: `interpreter` /S /C, no
// interpreter: not started). The shell's exit codes for "not found" and for a signal are read as such.
ProgramEnd run_in_shell(const std::string& interpreter, std::string_view command,
                        const std::vector<std::string>& files);

// ------------------------------------------------------------------------------------------------------------
// Console
// ------------------------------------------------------------------------------------------------------------

// Which of the standard streams open_standard_streams found closed, and opened on the null device.
struct OpenedStreams {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens descriptors 0, 1 and 2 that are closed (Windows: standard handles that are missing) on the null device, 0
// for reading and 1 and 2 for writing, so that no file opened later takes their place, and says which it opened;
// false when one cannot be.
bool open_standard_streams(OpenedStreams* opened);

// Prints code page 850 `format` in full, readable on this console, its one "%s" replaced by `argument` as is;
// false when standard output took not all of it.
bool print(std::string_view format, const char* argument);

// Prints code page 850 `text` whole, as print() shows the messages, with '?' for each character the console's
// character set has no form for (*unmapped counts them); false when standard output took not all of it.
bool print_text(std::string_view text, std::size_t* unmapped);

// Closes standard output, then opens it on the null device again; false when the close reports that what was
// written did not all reach the file (POSIX; Windows writes as it goes, each write checked: always true).
bool close_standard_output();

// Writes `line` on standard error in one piece, its bytes as given (line feeds as the platform ends lines).
void print_error(std::string_view line);

// The system's own words for why the latest failed call failed, for a message on standard error.
std::string last_error();

// One character of standard input, 0 to 255, or -1 for good once it ends or a 0x1A byte is read.
int read_char();

// ------------------------------------------------------------------------------------------------------------
// Memory
// ------------------------------------------------------------------------------------------------------------

// A block of memory, freed when it goes out of scope; empty (false) when it cannot be had, never a throw.
class Block {
 public:
  explicit Block(std::size_t size) : data_(size ? static_cast<char*>(std::malloc(size)) : nullptr), size_(size) {}
  ~Block() { std::free(data_); }
  Block(Block&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  char* data() const { return data_; }
  std::size_t size() const { return data_ ? size_ : 0; }

 private:
  char* data_;
  std::size_t size_;
};

// ------------------------------------------------------------------------------------------------------------
// Character set
// ------------------------------------------------------------------------------------------------------------

// True when the user's own editor reads and writes UTF-8 (POSIX: the locale's character set is UTF-8, as
// ConsoleSession found it; Windows: always, as today's editors there do).
bool editor_reads_utf8();

// The name of the character set the user's own editor works in when that is neither UTF-8 nor ASCII (POSIX: the
// locale's, as ConsoleSession found it, "ISO-8859-15" say); empty otherwise (Windows: always).
std::string editor_other_character_set();

// The console and the locale's character set, set up for print() and the editor while it lives, and put back as
// they were afterwards.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();  // NOLINT(performance-trivially-destructible): empty on Windows only
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
};

}  // namespace tilmor::host

#endif
