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

  // Closes now; returns false when the system reports an error.
  bool close();

 private:
  friend File open_read_write(const char*, bool*);
  friend File open_read(const char*);
  friend File open_read_shared(const char*, bool*);
  friend File open_read_no_link(const char*, const File&, std::string*);
  friend File create_text(const char*);
  friend File create_new(const char*);
  friend File hold_directory(bool*);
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

// Opens an existing regular file for reading only, untranslated, held from writing runs till closed (POSIX: a
// shared lock; Windows: no other writer); *in_use if a run holds it.
File open_read_shared(const char* path, bool* in_use = nullptr);

// Opens a regular file for reading, untranslated, never through a link, never blocking: only when it has one
// link and is owned by the effective user, by root or by `mapping`'s owner (Windows: one link, no reparse
// point), checked on the open file. Else *why says what stands there.
File open_read_no_link(const char* path, const File& mapping, std::string* why);

// Holds the current directory against other runs until closed, released however the run ends; or fails (*in_use).
File hold_directory(bool* in_use);

// Creates a new text file (each line feed written as CR LF); fails if the name exists, even as a link.
File create_text(const char* path);

// Creates a new file to write, untranslated, that its owner can remove; fails if the name exists, even as a link.
File create_new(const char* path);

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
bool copy_file(const char* from, const char* to, const char* scratch);

// Makes `to` hold exactly `bytes`, on the device with its name, via `scratch`, or leaves it; a protected one stays.
bool replace_file(const char* to, std::string_view bytes, const char* scratch);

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

// Prints code page 850 `text` whole, as print() shows the messages, with '?' for each character the console's
// character set has no form for (*unmapped counts them); false when standard output took not all of it.
bool print_text(std::string_view text, std::size_t* unmapped);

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
