// SPDX-License-Identifier: MIT
// What the Windows host makes of owners and access lists, for the tests
// under Wine (tests/access_list_test.cc drives it):
//
//   SECPROBE.EXE show FILE    the file's owner and the entries of its access
//                             list that apply to it, as the system hands them
//                             back: "owner SID", then one "allow|deny 0xMASK
//                             SID" line each, or "no list"
//   SECPROBE.EXE read SDDL    what the host's status says of a file with
//                             that security descriptor: "owner user|system|
//                             administrators|other", "others_may_write 0|1",
//                             "reader SID" for each, in order, then
//                             "denied SID" for each whose reading it denies
//   SECPROBE.EXE new READERS [DENIED]
//                             the same for the access list the host gives a
//                             file it makes, with the SIDs READERS
//                             (comma-separated, "-" for the current user
//                             alone) to read and DENIED denied it, and
//                             "protected 0|1"
//
// Wine turns every access list it is given into a Unix mode and builds the
// list it hands back from that mode, so a list with a NULL DACL, a deny
// entry or another user's SID never reaches a file there: `read` and `new`
// give such lists to the host's own code directly. It is built from the
// host's source itself, so that it runs the very code tilmor.exe runs.
#include "support/host_win32.cc"

namespace {

using tilmor::host::Status;

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "?";
  std::string held(text);
  LocalFree(text);
  return held;
}

void print_status(const Status& status) {
  const char* owner = status.owner_is_user             ? "user"
                      : status.owner_is_system         ? "system"
                      : status.owner_is_administrators ? "administrators"
                                                       : "other";
  std::printf("secured %d\nowner %s\nothers_may_write %d\n", status.secured ? 1 : 0, owner,
              status.others_may_write ? 1 : 0);
  for (const std::string& reader : status.readers) std::printf("reader %s\n", reader.c_str());
  for (const std::string& denied : status.denied_readers) std::printf("denied %s\n", denied.c_str());
}

int show(const char* path) {
  HANDLE file = CreateFileA(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: %lu\n", path, GetLastError());
    return 1;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(file);
  if (error != ERROR_SUCCESS) {
    std::printf("cannot read the security of %s: %lu\n", path, error);
    return 1;
  }
  std::printf("owner %s\n", sid_text(owner).c_str());
  if (dacl == nullptr) std::printf("no list\n");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const char* kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "allow"
                       : header->AceType == ACCESS_DENIED_ACE_TYPE ? "deny"
                                                                   : "other";
    std::printf("%s 0x%08lx %s\n", kind, static_cast<unsigned long>(ace->Mask),
                sid_text(const_cast<DWORD*>(&ace->SidStart)).c_str());
  }
  LocalFree(descriptor);
  return 0;
}

int read(const char* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    std::printf("not a descriptor: %s\n", sddl);
    return 1;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  Status status;
  tilmor::host::read_access(owner, present ? dacl : nullptr, &status);
  LocalFree(descriptor);
  print_status(status);
  return 0;
}

std::vector<std::string> sids(const std::string& list) {
  std::vector<std::string> split;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (comma > at) split.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return split;
}

int made(const std::string& readers, const std::string& denied) {
  tilmor::host::Access access;
  access.alone = readers == "-";
  if (!access.alone) {
    access.readers = sids(readers);
    access.denied = sids(denied);
  }
  tilmor::host::Privacy privacy(access);
  SECURITY_ATTRIBUTES* attributes = privacy.attributes();
  if (attributes == nullptr) {
    std::printf("no list built\n");
    return 1;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision);
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted);
  Status status;
  // The new file's owner is the user that makes it.
  tilmor::host::read_access(tilmor::host::current_user().get(), present ? dacl : nullptr, &status);
  print_status(status);
  std::printf("protected %d\n", (control & SE_DACL_PROTECTED) != 0 ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 3 && mode == "show") return show(argv[2]);
  if (argc == 3 && mode == "read") return read(argv[2]);
  if ((argc == 3 || argc == 4) && mode == "new") return made(argv[2], argc == 4 ? argv[3] : "");
  std::printf("usage: SECPROBE.EXE show FILE | read SDDL | new READERS [DENIED]\n");
  return 2;
}
