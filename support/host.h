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

// What tells one file from every other while it exists: device and inode number on POSIX, volume serial
// number and file ID on Windows. `system` says which of the two the numbers are.
struct FileId {
  std::uint32_t system = 0;  // kPosixFileId or kWindowsFileId
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
inline constexpr std::uint32_t kPosixFileId = 1;
inline constexpr std::uint32_t kWindowsFileId = 2;

// What an open file is, as its descriptor (handle) says. Windows keeps no owner or mode here: `owned` is false.
struct Status {
  bool regular = false;     // a regular file: no directory, FIFO, device or socket
  std::uint64_t links = 0;  // the names (hard links) it has
  bool owned = false;       // the three below are known (POSIX)
  std::uint32_t owner = 0;  // user ID
  std::uint32_t group = 0;  // group ID
  std::uint32_t mode = 0;   // permission bits, 07777
};

// An open file, closed exactly once: by close() or when it goes out of scope.
class File {
 public:
  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept : handle_(other.handle_), text_(other.text_) { other.handle_ = -1; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      text_ = other.text_;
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

  // This file's identity, the same through every name and link that reaches it.
  std::optional<FileId> id() const;

  // A short file name that only a run holding this file uses, the same for every run on it.
  std::string private_name() const;

  // What the open file is now; empty when the system cannot say.
  std::optional<Status> status() const;

  // Gives a file made by create_unnamed the name `path`, on the device once the directory is synced; never replaces
  // what is there (false, *taken).
  bool give_name(const char* path, bool* taken);

  // Closes now; returns false when the system reports an error.
  bool close();

 private:
  friend File open_read_write(const char*, bool*);
  friend File open_read(const char*);
  friend File create_text(const char*, const File&);
  friend File create_new(const char*, const File&);
  friend File create_unnamed(const std::string&, const File&, bool*);
  friend File hold_directory(bool*);
  friend struct OwnFile open_own_file(const char*, std::uint32_t);
  friend File open_unfollowed(const char*, bool*);
  File(int handle, bool text) : handle_(handle), text_(text) {}

  int handle_ = -1;
  bool text_ = false;
};

// True when a file or directory of that name exists; access rights are not looked at.
bool exists(const char* path);

// Opens an existing writable file (no directory) untranslated, held from other runs till closed; *in_use if held.
File open_read_write(const char* path, bool* in_use = nullptr);

// Opens an existing file for reading only, no byte translated; never blocks, even on a FIFO.
File open_read(const char* path);

// Holds the current directory against other runs until closed, released however the run ends; or fails (*in_use).
File hold_directory(bool* in_use);

// Opens descriptors 0, 1 and 2 that are closed (Windows: standard handles that are missing) on the null device, 0
// for reading and 1 and 2 for writing, so that no file opened later takes their place; false when one cannot be.
bool open_standard_streams();

// The files a run makes beside a mapping file are as private as it: created with its mode & 0644, | 0600, less the
// umask (owner read and write kept whatever the umask), group read only when the new file's group is `like`'s, and
// never readable beyond that for a moment. Windows: the system's defaults.

// Creates a new text file (each line feed written as CR LF), as private as `like`; fails if the name exists, even
// as a link.
File create_text(const char* path, const File& like);

// Creates a new file to write, untranslated, as private as `like`; fails if the name exists, even as a link.
File create_new(const char* path, const File& like);

// A new file to write, untranslated, in `directory` ("" the current one) but with no name yet, as private as
// `like`; give_name() names it. Fails, *unsupported, where the system or the file system has no such file (Windows
// never has); then use create_new.
File create_unnamed(const std::string& directory, const File& like, bool* unsupported);

// Gives the file `from` the name `to` as well, then takes `from` away; never replaces what is at `to` (false,
// *taken). On the device once the directory is synced (Windows: written through).
bool rename_without_replacing(const char* from, const char* to, bool* taken);

// Opens an existing file for reading, no byte translated, never through a symbolic link (Windows: any reparse
// point; then *link) and never blocking, even on a FIFO.
File open_unfollowed(const char* path, bool* link);

// A file opened with open_own_file, or why it was refused.
struct OwnFile {
  enum class Refused { kNo, kCannotOpen, kLink, kNotRegular, kLinks, kOwner };
  File file;                               // open when `refused` is kNo
  Refused refused = Refused::kCannotOpen;  // kLink: a symbolic link (reparse point); kLinks: more than one name
  Status status;                           // what the open file was (all but kCannotOpen and kLink)
};

// Opens `path` for reading as open_unfollowed does, only when the open file is a regular file with one name, owned
// by `owner` (Windows has no owner here: any). Checked on the open file, not the name.
OwnFile open_own_file(const char* path, std::uint32_t owner);

// The effective user ID (Windows: 0).
std::uint32_t effective_user();

// True when the user `user` belongs to the group `group`, as its primary group or a listed member (Windows: no).
bool is_group_member(std::uint32_t user, std::uint32_t group);

// The user's login name; empty when the user database has none for that ID (Windows: always).
std::string user_name(std::uint32_t user);

// The names in `directory` ("" the current one), without "." and ".."; empty when it cannot be read.
std::vector<std::string> directory_names(const std::string& directory);

// Removes a file; true when none of that name is left (none there is a yes). A write-protected one stays: false.
bool remove_file(const char* path);

// Puts `from` in the place of `to` in one step (an existing `to` is replaced); Windows writes it through.
bool rename_file(const char* from, const char* to);

// Returns once the names made and removed in `directory` ("" is the current one) are on the device; Windows: yes.
bool sync_directory(const std::string& directory);

// What stands at `path`, links not followed.
enum class PathKind { kAbsent, kRegularFile, kOther, kUnknown };
PathKind path_kind(const char* path);

// The directory that really holds the file `path` names, links resolved, ending in a separator.
std::optional<std::string> real_directory(const char* path);

// Makes `to` an exact copy of `from`, on the device with its name, via `scratch`, or leaves it; a protected one stays.
// The copy is as private as `like`.
bool copy_file(const char* from, const char* to, const char* scratch, const File& like);

// Where the file-name part of `path` begins: after its last directory separator or drive colon.
std::size_t file_name_start(std::string_view path);

// One line of an edited file where a character had to become '?' on its way back to code page 850.
struct Unmapped {
  std::string file;
  unsigned long line = 0;  // from 1
  std::string character;   // the UTF-8 character with no code page 850 form; empty for bytes that are not UTF-8
};

// A file that could not be taken through a step, and why.
struct FileProblem {
  std::string file;
  std::string reason;
};

// How the command that run_command started ended, and what it took to give its editor letters.
struct CommandOutcome {
  // kNoEditor: EDIT found no editor to run. kNotStarted: the program, or the command a shell was given for it,
  // could not be started. kSignalled: a signal ended it, or the shell it ran in.
  enum class End { kNoEditor, kNotStarted, kExited, kSignalled };
  End end = End::kNoEditor;
  unsigned long code = 0;  // the exit status (kExited) or the signal's number (kSignalled)
  std::string program;     // the editor as the user named it, or the command's first word ("EDIT") for an interpreter
  std::vector<FileProblem> conversion_failures;  // files not converted to the editor's character set or back
  std::vector<Unmapped> unmapped;                // one per line, in order
};

// Runs a command line ("EDIT file" edits it) with our standard streams and directory; returns, saying how it
// ended, when it has. When EDIT is the user's own editor and that works in UTF-8, its files are handed to it in
// UTF-8 and are code page 850 again on return, except one no longer a regular file, or left bigger than
// 4 * `text_limit` + 3 bytes, which is left as it is.
CommandOutcome run_command(const char* command_line, std::uint64_t text_limit);

// Prints code page 850 `format` in full, readable on this console, its one "%s" replaced by `argument` as is.
void print(std::string_view format, const char* argument);

// Writes `line` on standard error in one piece, its bytes as given (line feeds as the platform ends lines).
void print_error(std::string_view line);

// The system's own words for why the latest failed call failed, for a message on standard error.
std::string last_error();

// One character of standard input, 0 to 255, or -1 for good once it ends or a 0x1A byte is read.
int read_char();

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
