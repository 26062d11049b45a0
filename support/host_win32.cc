// SPDX-License-Identifier: MIT
// The host layer on Windows.
//
// Windows still has most of what DOS gave the tool: a command interpreter
// named by COMSPEC, the C runtime's text-mode files, the read-only attribute
// and a console that knows code page 850. This file uses them directly:
//
// - Files are C runtime handles (_open, _read, _write). The mapping file and
//   the copies are binary; the temporary header file is opened with _O_TEXT,
//   so the runtime itself writes each line feed as carriage return, line feed.
//   None of them is inherited by the editor (_O_NOINHERIT, or a handle made
//   not inheritable), as on POSIX.
// - The mapping file is opened sharing reading only, so that another run (or
//   any other program) cannot open it to write or delete it meanwhile: DOS's
//   sharing violation. The current directory is held by a lock file there
//   (its name is the caller's), opened with no sharing at all: one made new
//   is deleted by the system when the last handle goes, however the run
//   ends; one found there is never followed and never deleted.
// - A file's status carries what its security descriptor says (its
//   owner's SID, and whether its access list lets anyone but the owner,
//   SYSTEM and Administrators write it), read on the open handle, for the
//   callers' trust rule; the rule itself is theirs. A file we make gets the
//   protected access list the caller's Access asks for, never what the
//   directory would hand down.
// - Write protection is the read-only attribute, reported in a file's
//   status; refusing such a file is the callers' rule, since a Wine prefix
//   run by root lets it be opened to write.
// - Programs are started with CreateProcess, command lines through the
//   interpreter (%COMSPEC% /C). Which editor runs is app/editor.cc's choice;
//   this file tells it what Windows has: cmd.exe, notepad.exe, no EDIT, and
//   editors that read and write UTF-8.
// - On a console the messages are written as UTF-16 (WriteConsoleW), so é, è
//   and ê read right whatever the console's code page, and the code page is
//   never changed. Redirected, the code page 850 bytes go out unchanged, with
//   each line feed written as carriage return, line feed like any Windows
//   text stream (and like DOS).
// - Standard input is read in binary mode and turned into a text stream here
//   (see read_char), so that its end does not depend on how the runtime
//   treats 0x1A on a console, a pipe or a file.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7: SetFileInformationByHandle
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// RtlGenRandom, the system's random source (advapi32's SystemFunction036).
#include <ntsecapi.h>

#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/host.h"

namespace tilmor::host {

// ------------------------------------------------------------------------------------------------------------
// Files
// ------------------------------------------------------------------------------------------------------------

namespace {

constexpr unsigned kMaxTransfer = 1u << 30;  // per _read/_write call

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A runtime descriptor for a handle of our own (one that is not
// inheritable); the handle is closed if that fails.
int from_handle(HANDLE handle, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

// The length of a regular file; empty for a directory, a pipe or a device.
std::optional<std::uint64_t> regular_length(HANDLE handle) {
  LARGE_INTEGER size;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool attributes(const char* path, DWORD* attr) {
  *attr = GetFileAttributesA(path);
  return *attr != INVALID_FILE_ATTRIBUTES;
}

// DOS's read-only attribute, which Windows still has.
bool is_write_protected(DWORD attr) {
  return (attr & FILE_ATTRIBUTE_READONLY) != 0 && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool write_all(int fd, const char* data, std::size_t count, std::size_t* done) {
  *done = 0;
  while (*done < count) {
    std::size_t left = count - *done;
    unsigned take = left < kMaxTransfer ? static_cast<unsigned>(left) : kMaxTransfer;
    // In text mode the runtime counts the bytes handed in, not the carriage
    // returns it adds.
    int n = _write(fd, data + *done, take);
    if (n <= 0) return false;
    *done += static_cast<std::size_t>(n) < take ? static_cast<std::size_t>(n) : take;
  }
  return true;
}

bool write_handle(HANDLE handle, const void* data, std::size_t count) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    DWORD take = count < kMaxTransfer ? static_cast<DWORD>(count) : kMaxTransfer;
    DWORD written = 0;
    if (!WriteFile(handle, bytes, take, &written, nullptr) || written == 0) return false;
    bytes += written;
    count -= written;
  }
  return true;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x;
  BY_HANDLE_FILE_INFORMATION y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // Closes the one held now and holds `handle` instead.
  void reset(HANDLE handle) {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

}  // namespace

// ------------------------------------------------------------------------------------------------------------
// Security: owners, access lists, and the access list of a file we make
// ------------------------------------------------------------------------------------------------------------

namespace {

// A SID held in memory of our own.
class Sid {
 public:
  Sid() = default;
  explicit Sid(PSID sid) {
    if (sid != nullptr && IsValidSid(sid)) {
      const auto* bytes = static_cast<const unsigned char*>(sid);
      bytes_.assign(bytes, bytes + GetLengthSid(sid));
    }
  }
  static Sid well_known(WELL_KNOWN_SID_TYPE type) {
    Sid sid;
    DWORD size = SECURITY_MAX_SID_SIZE;
    sid.bytes_.resize(size);
    if (!CreateWellKnownSid(type, nullptr, sid.bytes_.data(), &size)) return Sid();
    sid.bytes_.resize(size);
    return sid;
  }
  static Sid of_text(const std::string& text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(text.c_str(), &sid)) return Sid();
    Sid held(sid);
    LocalFree(sid);
    return held;
  }
  explicit operator bool() const { return !bytes_.empty(); }
  PSID get() const { return bytes_.empty() ? nullptr : const_cast<unsigned char*>(bytes_.data()); }
  DWORD size() const { return static_cast<DWORD>(bytes_.size()); }
  bool is(PSID other) const {
    return !bytes_.empty() && other != nullptr && IsValidSid(other) && EqualSid(get(), other);
  }
  std::string text() const {
    LPSTR text = nullptr;
    if (bytes_.empty() || !ConvertSidToStringSidA(get(), &text)) return {};
    std::string held(text);
    LocalFree(text);
    return held;
  }

 private:
  std::vector<unsigned char> bytes_;
};

// The user this process runs as.
const Sid& current_user() {
  static const Sid user = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Sid();
    Handle held(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return Sid();
    return Sid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }();
  return user;
}

const Sid& system_sid() {
  static const Sid sid = Sid::well_known(WinLocalSystemSid);
  return sid;
}

const Sid& administrators_sid() {
  static const Sid sid = Sid::well_known(WinBuiltinAdministratorsSid);
  return sid;
}

const Sid& everyone_sid() {
  static const Sid sid = Sid::well_known(WinWorldSid);
  return sid;
}

// What writing a file's bytes, its access list or its owner takes, or
// deleting it (to put another file at its name).
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// The SID an access-allowed or access-denied ACE names; null for the
// object kinds, whose SID lies after optional GUIDs.
PSID ace_sid(const ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_DENIED_ACE*>(header)->SidStart);
    default:
      return nullptr;
  }
}

bool is_allow(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
         type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
}

bool listed(const std::vector<Sid>& sids, PSID sid) {
  for (const Sid& s : sids) {
    if (s.is(sid)) return true;
  }
  return false;
}

// True when the volume of `handle` keeps access lists; FAT and exFAT keep
// none, and GetSecurityInfo then says nothing that belongs to the file.
bool keeps_access_lists(HANDLE handle) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return true;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// Fills the owner and access fields of `status` from a file's owner and
// access list (null: none at all, which lets everyone do everything).
void read_access(PSID owner, const ACL* dacl, Status* status) {
  const Sid owned_by(owner);
  status->owner_sid = owned_by.text();
  if (status->owner_sid.empty()) return;
  status->secured = true;
  status->owner_is_user = current_user().is(owner);
  status->owner_is_system = system_sid().is(owner);
  status->owner_is_administrators = administrators_sid().is(owner);
  if (dacl == nullptr) {
    status->others_may_write = true;
    status->readers.push_back(everyone_sid().text());
    return;
  }
  std::vector<Sid> decided;  // whose reading an earlier entry allowed or denied
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for files made inside, not for this one
    // The mask follows the header in every kind of entry.
    const ACCESS_MASK mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
    PSID sid = ace_sid(header);
    // An object entry names its SID where this does not look: anyone's.
    if (is_allow(header->AceType) && (mask & kWriteRights) != 0 &&
        (sid == nullptr || !(owned_by.is(sid) || system_sid().is(sid) || administrators_sid().is(sid)))) {
      status->others_may_write = true;
    }
    if (sid == nullptr || (mask & kReadRights) == 0 || listed(decided, sid)) continue;
    // The first entry about a SID's reading decides it, as the system reads the list.
    decided.emplace_back(sid);
    (is_allow(header->AceType) ? status->readers : status->denied_readers).push_back(Sid(sid).text());
  }
}

// The same from the file `handle` (opened with READ_CONTROL, as
// GENERIC_READ and GENERIC_WRITE are); `secured` stays false when the
// system cannot say.
void read_security(HANDLE handle, Status* status) {
  if (!keeps_access_lists(handle)) return;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return;
  }
  read_access(owner, dacl, status);
  LocalFree(descriptor);
}

// "DOMAIN\name" for `sid`, or "name" where it has no domain; empty where the
// system has no name for it.
std::string name_of(PSID sid) {
  char name[256] = "";
  char domain[256] = "";
  DWORD name_size = sizeof name - 1;
  DWORD domain_size = sizeof domain - 1;
  SID_NAME_USE use;
  if (sid == nullptr || !LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return {};
  // The sizes it hands back are not the same on every system: the texts end in a NUL.
  std::string account(name);
  if (account.empty()) return {};
  return domain[0] != '\0' ? std::string(domain) + "\\" + account : account;
}

// The protected access list of a file we make, as `access` asks for it
// (host.h): reading denied first to `denied`, as the system reads a list
// from its start, then full control for this user, and unless `alone` for
// SYSTEM and Administrators, and reading for `readers`; nothing inherited
// from the directory, which may hand a team a write right.
class Privacy {
 public:
  explicit Privacy(const Access& access) {
    struct Entry {
      Sid sid;
      ACCESS_MASK mask;
      bool allow;
    };
    auto ours = [](const Sid& sid) {
      return sid.is(current_user().get()) || sid.is(system_sid().get()) || sid.is(administrators_sid().get());
    };
    std::vector<Entry> entries;
    if (!access.alone) {
      for (const std::string& text : access.denied) {
        Sid sid = Sid::of_text(text);
        if (!ours(sid)) entries.push_back({sid, FILE_READ_DATA, false});
      }
    }
    entries.push_back({current_user(), FILE_ALL_ACCESS, true});
    if (!access.alone) {
      entries.push_back({system_sid(), FILE_ALL_ACCESS, true});
      entries.push_back({administrators_sid(), FILE_ALL_ACCESS, true});
      for (const std::string& text : access.readers) {
        Sid sid = Sid::of_text(text);
        if (!ours(sid)) entries.push_back({sid, FILE_GENERIC_READ, true});
      }
    }
    DWORD size = sizeof(ACL);
    for (const Entry& entry : entries) {
      if (!entry.sid) {
        SetLastError(ERROR_INVALID_SID);  // no list at all rather than a wrong one
        return;
      }
      size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + entry.sid.size();
    }
    acl_.resize((size + 3) & ~3u);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION)) return;
    for (const Entry& entry : entries) {
      bool added = entry.allow ? AddAccessAllowedAce(acl, ACL_REVISION, entry.mask, entry.sid.get())
                               : AddAccessDeniedAce(acl, ACL_REVISION, entry.mask, entry.sid.get());
      if (!added) return;
    }
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;
  // Null when the list could not be built: then the file is not made.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

}  // namespace

std::optional<std::uint64_t> File::length() const {
  if (handle_ < 0) return std::nullopt;
  return regular_length(os_handle(handle_));
}

std::size_t File::read(void* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    std::size_t left = count - done;
    unsigned take = left < kMaxTransfer ? static_cast<unsigned>(left) : kMaxTransfer;
    int n = _read(handle_, static_cast<char*>(data) + done, take);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::write(const void* data, std::size_t count) {
  // Text form is the runtime's own (_O_TEXT): it adds the carriage returns.
  std::size_t done = 0;
  write_all(handle_, static_cast<const char*>(data), count, &done);
  return done;
}

std::size_t File::read_at(std::uint64_t at, void* data, std::size_t count) {
  if (_lseeki64(handle_, static_cast<__int64>(at), SEEK_SET) != static_cast<__int64>(at)) return 0;
  return read(data, count);
}

std::size_t File::write_at(std::uint64_t at, const void* data, std::size_t count) {
  if (_lseeki64(handle_, static_cast<__int64>(at), SEEK_SET) != static_cast<__int64>(at)) return 0;
  return write(data, count);
}

// Windows has no gathered write for a file opened as this one is: one piece after the other.
std::size_t File::write_pieces(const std::string_view* pieces, std::size_t count) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t wrote = write(pieces[i].data(), pieces[i].size());
    done += wrote;
    if (wrote != pieces[i].size()) break;
  }
  return done;
}

bool File::rewind() { return _lseeki64(handle_, 0, SEEK_SET) == 0; }

bool File::reserve(std::uint64_t size) {
  std::optional<std::uint64_t> current = length();
  if (current && *current >= size) return true;
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(os_handle(handle_), FileAllocationInfo, &info, sizeof info)) return true;
  // Only a full disk is a "no"; a file system that cannot reserve is a yes.
  DWORD error = GetLastError();
  return error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL;
}

bool File::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(os_handle(handle_), FileEndOfFileInfo, &info, sizeof info) != 0;
}

bool File::sync() { return _commit(handle_) == 0; }

bool File::is_same_file(const char* path) const {
  if (handle_ < 0) return false;
  HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  bool same = same_file(os_handle(handle_), other);
  CloseHandle(other);
  return same;
}

std::optional<FileId> File::id() const {
  if (id_.system != 0) return id_;
  BY_HANDLE_FILE_INFORMATION info;
  if (handle_ < 0 || !GetFileInformationByHandle(os_handle(handle_), &info)) return std::nullopt;
  return FileId{kWindowsFileId, info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

namespace {

FileStamp stamp_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return {{kWindowsFileId, info.dwVolumeSerialNumber,
           (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
          (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
          static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                    info.ftLastWriteTime.dwLowDateTime)};
}

}  // namespace

std::optional<FileStamp> File::stamp() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle_ < 0 || !GetFileInformationByHandle(os_handle(handle_), &info)) return std::nullopt;
  return stamp_from(info);
}

std::optional<FileStamp> stamp_of(const char* path) {
  // A link or other reparse point is looked at itself.
  Handle file(CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (file.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return stamp_from(info);
}

namespace {

Status status_from(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  Status status;
  status.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                   (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  status.length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.links = info.nNumberOfLinks;
  status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.write_protected = is_write_protected(info.dwFileAttributes);
  read_security(handle, &status);
  return status;
}

}  // namespace

std::optional<Status> File::status() const {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE handle = handle_ < 0 ? INVALID_HANDLE_VALUE : os_handle(handle_);
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) {
    // A pipe or a device has no such information, and is no regular file.
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return Status{};
  }
  return status_from(handle, info);
}

std::optional<Status> status_of(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return std::nullopt;
  Status status;
  status.regular =
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  status.length = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.write_protected = is_write_protected(data.dwFileAttributes);
  status.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return status;
}

void set_access_denied() {
  errno = EACCES;
  SetLastError(ERROR_ACCESS_DENIED);
}

bool File::close() {
  if (handle_ < 0) return true;
  int result = _close(handle_);
  handle_ = -1;
  return result == 0;
}

bool exists(const char* path) {
  DWORD attr;
  return attributes(path, &attr);
}

File open_read_write(const char* path, Refusal* refusal, Status* status) {
  Refusal ignored;
  Refusal& why = refusal != nullptr ? *refusal : ignored;
  why = Refusal::kSystem;
  // Shared for reading only: no other writer, no delete, no rename over it.
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attr;
    if (error == ERROR_SHARING_VIOLATION) {
      why = Refusal::kInUse;
    } else if (error == ERROR_ACCESS_DENIED && attributes(path, &attr) && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // The system says only "access denied" for a directory too.
      why = Refusal::kDirectory;
      SetLastError(error);
    }
    return File();
  }
  // A device (NUL, CON, COM1) or a pipe, before a byte of it is read.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    why = Refusal::kNotRegular;
    return File();
  }
  int fd = from_handle(handle, _O_RDWR | _O_BINARY);
  if (fd < 0) return File();
  File file(fd, false);
  // Asked of the open file, so the answer is about the file we hold.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(os_handle(fd), &info)) return File();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = Refusal::kDirectory;
    return File();
  }
  file.id_ = FileId{kWindowsFileId, info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  if (status != nullptr) *status = status_from(os_handle(fd), info);
  return file;
}

File open_read_shared(const char* path, Refusal* refusal) {
  Refusal ignored;
  Refusal& why = refusal != nullptr ? *refusal : ignored;
  why = Refusal::kSystem;
  // Shared for reading only: a run, which opens to write, is refused while
  // we hold the file, and we while it does.
  HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attr;
    if (error == ERROR_SHARING_VIOLATION) {
      why = Refusal::kInUse;
    } else if (error == ERROR_ACCESS_DENIED && attributes(path, &attr) && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      why = Refusal::kDirectory;
      SetLastError(error);
    }
    return File();
  }
  int fd = from_handle(handle, _O_RDONLY | _O_BINARY);
  if (fd < 0) return File();
  File file(fd, false);
  if (!regular_length(os_handle(fd))) {
    why = Refusal::kNotRegular;
    return File();
  }
  return file;
}

File hold_directory(const char* lock_name, const Access& access, bool* in_use, bool* found) {
  *in_use = false;
  *found = false;
  // Not inherited from the directory either, where a team may write.
  Privacy privacy(access);
  if (privacy.attributes() == nullptr) return File();
  // A lock file of our own is made new, so that the system deleting it as
  // the last handle goes only ever deletes ours. One already there (a link,
  // say, or someone else's file) is opened itself, never followed, and
  // never with delete-on-close: the caller judges it and may hold it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    HANDLE handle = CreateFileA(lock_name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, privacy.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      int fd = from_handle(handle, _O_RDWR | _O_BINARY);
      return fd < 0 ? File() : File(fd, false);
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return File();
    // Reading with no sharing at all is what holds it: another run's open of
    // the same file meets a sharing violation, as ours meets theirs.
    handle = CreateFileA(lock_name, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      int fd = from_handle(handle, _O_RDONLY | _O_BINARY);
      if (fd < 0) return File();
      *found = true;
      return File(fd, false);
    }
    error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      *in_use = true;
      return File();
    }
    // Gone between the two calls, as another run's ends: made again.
    if (error != ERROR_FILE_NOT_FOUND) return File();
  }
  return File();
}

// Windows keeps no umask: a new file's access list is the one asked for.
std::uint32_t file_creation_mask() { return 0; }

namespace {

// A new file at `path`, never one that is there already (CREATE_NEW: a
// link there included), with the access list `access` asks for and no
// other. Shared as the runtime's own _open shares a file.
int create_private(const char* path, DWORD rights, const Access& access, int flags) {
  Privacy privacy(access);
  if (privacy.attributes() == nullptr) return -1;
  HANDLE handle = CreateFileA(path, rights, FILE_SHARE_READ | FILE_SHARE_WRITE, privacy.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return from_handle(handle, flags);
}

}  // namespace

File create_text(const char* path, const Access& access) {
  int fd = create_private(path, GENERIC_READ | GENERIC_WRITE, access, _O_RDWR | _O_TEXT);
  return fd < 0 ? File() : File(fd, true);
}

File create_new(const char* path, const Access& access) {
  int fd = create_private(path, GENERIC_WRITE, access, _O_WRONLY | _O_BINARY);
  return fd < 0 ? File() : File(fd, false);
}

File create_unnamed(const std::string&, const Access&, bool* unsupported) {
  *unsupported = true;
  SetLastError(ERROR_NOT_SUPPORTED);
  return File();
}

bool File::give_name(const char*, bool* taken) {
  *taken = false;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

namespace {

// Opens `path` to read (and write), the reparse point itself if it is one (a link is
// then refused, never followed); -1 when it cannot be opened or is a link.
int open_no_follow(const char* path, bool* link, bool writable = false) {
  if (link != nullptr) *link = false;
  HANDLE handle = CreateFileA(path, GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    if (link != nullptr) *link = true;
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return -1;
  }
  return from_handle(handle, (writable ? _O_RDWR : _O_RDONLY) | _O_BINARY);
}

}  // namespace

File open_unfollowed(const char* path, bool* link, bool writable) {
  int fd = open_no_follow(path, link, writable);
  return fd < 0 ? File() : File(fd, false);
}

bool remove_file(const char* path) { return _unlink(path) == 0 || errno == ENOENT; }

bool rename_without_replacing(const char* from, const char* to, bool* taken) {
  *taken = false;
  // Without MOVEFILE_REPLACE_EXISTING a name that exists is never replaced.
  if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0) return true;
  DWORD error = GetLastError();
  *taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  return false;
}

// A directory cannot be flushed here; MoveFileEx's write-through stands in for it.
bool sync_directory(const std::string&) { return true; }

bool replace_name(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool random_bytes(void* data, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (count > 0) {
    ULONG take = count < 0x10000 ? static_cast<ULONG>(count) : 0x10000;
    if (!RtlGenRandom(bytes, take)) return false;
    bytes += take;
    count -= take;
  }
  return true;
}

// ------------------------------------------------------------------------------------------------------------
// Directory and names
// ------------------------------------------------------------------------------------------------------------

PathKind path_kind(const char* path) {
  DWORD attr = GetFileAttributesA(path);
  if (attr == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::kAbsent : PathKind::kUnknown;
  }
  return (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0
             ? PathKind::kRegularFile
             : PathKind::kOther;
}

std::optional<std::string> real_directory(const char* path) {
  // The final path of the file itself, so that a symbolic link leads to its target's directory.
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::string full;
  if (file != INVALID_HANDLE_VALUE) {
    char buffer[MAX_PATH * 4];
    DWORD n = GetFinalPathNameByHandleA(file, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (n > 0 && n < sizeof buffer) {
      full.assign(buffer, n);
      if (full.rfind("\\\\?\\UNC\\", 0) == 0) {
        full = "\\\\" + full.substr(8);
      } else if (full.rfind("\\\\?\\", 0) == 0) {
        full = full.substr(4);
      }
    }
  }
  if (full.empty()) {
    char buffer[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path, sizeof buffer, buffer, nullptr);
    if (n == 0 || n >= sizeof buffer) return std::nullopt;
    full.assign(buffer, n);
  }
  full.resize(file_name_start(full));
  return full;
}

std::vector<std::string> directory_names(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  std::string pattern = directory;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' && pattern.back() != ':') pattern += '\\';
  pattern += "*";
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string_view name(found.cFileName);
    if (name != "." && name != "..") names.emplace_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

std::size_t file_name_start(std::string_view path) {
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) start = 2;
  std::size_t separator = path.find_last_of("\\/");
  if (separator != std::string_view::npos && separator + 1 > start) start = separator + 1;
  return start;
}

bool same_name(std::string_view a, std::string_view b) {
  // The names are in the ANSI code page, as the *A calls take them; the
  // system folds case in UTF-16, one code unit at a time.
  auto wide = [](std::string_view text) {
    int n = text.empty() ? 0 : MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
  };
  std::wstring wa = wide(a);
  std::wstring wb = wide(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

std::string local_time_text(std::int64_t modified) {
  FILETIME utc{static_cast<DWORD>(static_cast<std::uint64_t>(modified) & 0xFFFFFFFFu),
               static_cast<DWORD>(static_cast<std::uint64_t>(modified) >> 32)};
  SYSTEMTIME universal;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return {};
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{local.wYear}, unsigned{local.wMonth},
                unsigned{local.wDay}, unsigned{local.wHour}, unsigned{local.wMinute}, unsigned{local.wSecond});
  return text;
}

// ------------------------------------------------------------------------------------------------------------
// Processes
// ------------------------------------------------------------------------------------------------------------

namespace {

bool is_plain_file(const std::string& path) {
  DWORD attr;
  return attributes(path.c_str(), &attr) && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string env(const char* name) {
  // The process environment as the system keeps it, as cmd.exe reads it.
  DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  std::string value(size, '\0');
  DWORD got = GetEnvironmentVariableA(name, value.data(), size);
  if (got == 0 || got >= size) return {};
  value.resize(got);
  return value;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  return last == '\\' || last == '/' || last == ':' ? dir + name : dir + "\\" + name;
}

// Where a command is looked for: the current directory first, then each
// directory of PATH (cmd.exe accepts quoted entries).
std::vector<std::string> search_dirs() {
  std::vector<std::string> dirs = {"."};
  for (std::string& dir : split(env("PATH"), ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) dirs.push_back(dir);
  }
  return dirs;
}

// The program cmd.exe would start for a command named `name` that has no
// extension and no directory, trying each extension of PATHEXT in turn in
// each directory. Empty when there is none.
std::string find_like_cmd(const std::string& name) {
  std::string pathext = env("PATHEXT");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  for (const std::string& dir : search_dirs()) {
    for (const std::string& ext : split(pathext, ';')) {
      if (ext.empty()) continue;
      std::string candidate = join_path(dir, name + ext);
      if (is_plain_file(candidate)) return candidate;
    }
  }
  return {};
}

// While the child runs, the keyboard's Ctrl+C and Ctrl+Break are its own: we
// keep running and wait for it, as system() does on POSIX. A handler (not
// SetConsoleCtrlHandler(NULL, TRUE)) so that the child does not inherit it.
BOOL WINAPI ignore_break(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE; }

// Starts a program and waits until it has ended. `application` may be null,
// the program is then the first word of `command_line`, found as
// CreateProcess finds it. The child gets our standard handles and our
// current directory. Says how it ended: started or not, and its exit code;
// anything it could not start might still be an interpreter's to run.
ProgramEnd spawn_and_wait(const char* application, std::string command_line) {
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* slots[3] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  std::vector<HANDLE> duplicates;
  for (int i = 0; i < 3; ++i) {
    HANDLE mine = GetStdHandle(ids[i]);
    HANDLE inheritable = nullptr;
    if (mine != nullptr && mine != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &inheritable, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      duplicates.push_back(inheritable);
      *slots[i] = inheritable;
    } else {
      *slots[i] = mine;
    }
  }

  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  SetConsoleCtrlHandler(ignore_break, TRUE);
  bool started = CreateProcessA(application, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                &process) != 0;
  for (HANDLE handle : duplicates) CloseHandle(handle);
  ProgramEnd ended;
  ended.how = started ? ProgramEnd::How::kExited : ProgramEnd::How::kNotStarted;
  ended.for_an_interpreter = !started;
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) ended.code = code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  SetConsoleCtrlHandler(ignore_break, FALSE);
  return ended;
}

}  // namespace

std::uint32_t effective_user() { return 0; }

bool is_group_member(std::uint32_t, std::uint32_t) { return false; }

std::string user_name(std::uint32_t) { return {}; }

std::string account_name(const std::string& sid) { return name_of(Sid::of_text(sid).get()); }

std::string environment(const char* name) { return env(name); }

bool is_program(const char* path) { return is_plain_file(path); }

std::string find_program(const char* name) {
  for (const std::string& dir : search_dirs()) {
    std::string candidate = join_path(dir, name);
    if (is_plain_file(candidate)) return candidate;
  }
  return {};
}

std::string system_interpreter() {
  char system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(system_dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::string cmd = join_path(system_dir, "cmd.exe");
    if (is_plain_file(cmd)) return cmd;
  }
  return {};
}

// Today's Windows has no EDIT program; one the user put where cmd.exe looks
// is theirs to have, interpreter or not.
bool interpreter_finds(const std::string&, const char* name) { return !find_like_cmd(name).empty(); }

// Every Windows has notepad, and it waits for us until it is closed.
std::string default_editor() { return "notepad.exe"; }

std::string_view shell_metacharacters() { return {}; }

ProgramEnd run_program(const std::vector<std::string>& words, bool search) {
  std::string line;
  for (const std::string& word : words) line.append(line.empty() ? "" : " ").append(word);
  return spawn_and_wait(search ? nullptr : words[0].c_str(), line);
}

ProgramEnd run_in_interpreter(const std::string& interpreter, std::string_view line) {
  return spawn_and_wait(interpreter.c_str(), "\"" + interpreter + "\" /C \"" + std::string(line) + "\"");
}

ProgramEnd run_in_shell(const std::string& interpreter, std::string_view command,
                        const std::vector<std::string>& files) {
  ProgramEnd ended;
  if (interpreter.empty()) return ended;
  std::string line(command);
  for (const std::string& file : files) line.append(" ").append(file);
  ended = spawn_and_wait(interpreter.c_str(), "\"" + interpreter + "\" /S /C \"" + line + "\"");
  // cmd.exe's own code for a command it cannot find.
  constexpr unsigned long kNotFound = 9009;
  if (ended.how == ProgramEnd::How::kExited && ended.code == kNotFound) ended.how = ProgramEnd::How::kNotStarted;
  ended.for_an_interpreter = false;
  return ended;
}

// ------------------------------------------------------------------------------------------------------------
// Console
// ------------------------------------------------------------------------------------------------------------

namespace {

void complain(const std::string& line) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) write_handle(err, line.data(), line.size());
}

// Line feeds as carriage return, line feed, as a text stream writes them.
template <typename Text>
Text with_crlf(const Text& text) {
  Text out;
  out.reserve(text.size() + 8);
  for (auto c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::wstring widen(std::string_view text, UINT code_page) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring(text.begin(), text.end());
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

bool write_console(HANDLE console, const std::wstring& text) {
  const wchar_t* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD take = left < 8192 ? static_cast<DWORD>(left) : 8192;
    DWORD written = 0;
    if (!WriteConsoleW(console, at, take, &written, nullptr) || written == 0) return false;
    at += written;
    left -= written;
  }
  return true;
}

// Standard input as a DOS text stream: carriage return, line feed comes out
// as one line feed (a lone carriage return stays), and 0x1A or the end of
// the input ends it for good.
struct InputState {
  unsigned char buffer[512];
  std::size_t pos = 0;
  std::size_t len = 0;
  bool binary = false;
  bool at_end = false;  // nothing more will come from the device
  bool ended = false;   // read_char returns -1 from now on
};
// A global since read_char is one character at a time from the one standard
// input, and what a read took in beyond that character belongs to the next call.
InputState g_input;

bool fill_input() {
  InputState& in = g_input;
  if (in.at_end) return false;
  if (!in.binary) {
    _setmode(0, _O_BINARY);
    in.binary = true;
  }
  int n = _read(0, in.buffer, sizeof in.buffer);
  if (n <= 0) {
    in.at_end = true;
    return false;
  }
  in.pos = 0;
  in.len = static_cast<std::size_t>(n);
  return true;
}

}  // namespace

bool open_standard_streams(OpenedStreams* opened) {
  // A process started without a standard handle has none in the runtime's
  // descriptor either, and the first file opened could take that slot.
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  bool* said[3] = {&opened->input, &opened->output, &opened->error};
  for (int fd = 0; fd <= 2; ++fd) {
    HANDLE handle = GetStdHandle(ids[fd]);
    bool missing = handle == nullptr || handle == INVALID_HANDLE_VALUE;
    // With the handle there, the runtime made its descriptor of it at start.
    if (!missing) continue;
    int null = _open("NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY | _O_NOINHERIT);
    if (null < 0) return false;
    bool ok = null == fd || _dup2(null, fd) == 0;
    if (null != fd) _close(null);
    if (!ok) return false;
    SetStdHandle(ids[fd], os_handle(fd));
    *said[fd] = true;
  }
  return true;
}

// Nothing is buffered on the way: print() and print_text() have each seen
// their write through. Standard output's handle may be standard error's
// too, so it is not closed.
bool close_standard_output() { return true; }

bool print(std::string_view format, const char* argument) {
  std::string_view before = format;
  std::string_view after;
  std::string_view name;
  std::size_t slot = format.find("%s");
  if (slot != std::string_view::npos) {
    before = format.substr(0, slot);
    after = format.substr(slot + 2);
    name = argument != nullptr ? argument : "";
  }

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    // The catalogue is code page 850; the file name is as the system handed
    // it to main(), in the ANSI code page.
    std::wstring text = widen(before, 850) + widen(name, CP_ACP) + widen(after, 850);
    return write_console(out, with_crlf(text));
  }
  std::string bytes;
  bytes.append(before).append(name).append(after);
  bytes = with_crlf(bytes);
  return write_handle(out, bytes.data(), bytes.size());
}

bool print_text(std::string_view text, std::size_t* unmapped) {
  *unmapped = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  // A console shows every code page 850 character; redirected, the bytes go
  // out as they are, as for the messages.
  DWORD mode;
  if (GetConsoleMode(out, &mode)) return write_console(out, with_crlf(widen(text, 850)));
  std::string bytes = with_crlf(std::string(text));
  return write_handle(out, bytes.data(), bytes.size());
}

void print_error(std::string_view line) { complain(with_crlf(std::string(line))); }

std::string last_error() {
  // The runtime's calls set errno, the system's own set the last-error code.
  DWORD code = GetLastError();
  if (code == ERROR_SUCCESS) return std::strerror(errno);
  char text[256] = "";
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) --length;
  return length > 0 ? std::string(text, length) : "system error " + std::to_string(code);
}

int read_char() {
  InputState& in = g_input;
  if (in.ended) return -1;
  if (in.pos == in.len && !fill_input()) {
    in.ended = true;
    return -1;
  }
  unsigned char c = in.buffer[in.pos++];
  if (c == 0x1A) {
    in.ended = true;
    return -1;
  }
  if (c == '\r' && (in.pos < in.len || fill_input()) && in.buffer[in.pos] == '\n') {
    ++in.pos;
    return '\n';
  }
  return c;
}

// ------------------------------------------------------------------------------------------------------------
// Character set
// ------------------------------------------------------------------------------------------------------------

// Today's Windows editors, notepad included, read and write UTF-8.
bool editor_reads_utf8() { return true; }

std::string editor_other_character_set() { return {}; }

// Nothing to set up or put back: a console gets UTF-16 text, so its code
// page is never changed.
ConsoleSession::ConsoleSession() = default;

ConsoleSession::~ConsoleSession() = default;

}  // namespace tilmor::host
