// SPDX-License-Identifier: MIT
#include "header/disk_names.h"

#include <cstdio>

namespace tilmor {

std::optional<std::string> backup_name(std::string_view mapping_name) {
  std::size_t dot = mapping_name.find('.', host::file_name_start(mapping_name));
  if (dot == std::string_view::npos) return std::nullopt;
  std::string name(mapping_name);
  // A short extension ("ZONE." or "ZONE.M") becomes just "TE".
  if (name.size() < dot + 3) name.resize(dot + 3);
  name[dot + 1] = 'T';
  name[dot + 2] = 'E';
  return name;
}

namespace {

constexpr std::string_view kScratchSuffix = ".tmp";

// ".tilmor-DEVICE-INODE", the scratch names' common start; empty when the
// file's identity is not known.
std::string scratch_stem(const host::File& mapping) {
  std::optional<host::FileId> id = mapping.id();
  if (!id) return {};
  // Each system writes the numbers of its own identity as it always has: a
  // scratch file that a killed run left keeps the name the next run looks for.
  char name[48];
  if (id->system == host::kWindowsFileId) {
    std::snprintf(name, sizeof name, ".tilmor-%lx-%lx%08lx", static_cast<unsigned long>(id->device),
                  static_cast<unsigned long>(id->inode >> 32), static_cast<unsigned long>(id->inode & 0xFFFFFFFFu));
  } else {
    std::snprintf(name, sizeof name, ".tilmor-%llx-%llx", static_cast<unsigned long long>(id->device),
                  static_cast<unsigned long long>(id->inode));
  }
  return name;
}

}  // namespace

std::string backup_scratch_name(std::string_view backup, const host::File& mapping, std::uint64_t random) {
  std::string scratch(backup.substr(0, host::file_name_start(backup)));
  std::string stem = scratch_stem(mapping);
  if (stem.empty()) return scratch;
  char part[24];
  std::snprintf(part, sizeof part, "-%016llx", static_cast<unsigned long long>(random));
  return scratch + stem + part + std::string(kScratchSuffix);
}

bool is_backup_scratch(std::string_view name, const host::File& mapping) {
  std::string stem = scratch_stem(mapping);
  if (stem.empty() || name.size() < stem.size() + kScratchSuffix.size()) return false;
  if (name.substr(0, stem.size()) != stem || name.substr(name.size() - kScratchSuffix.size()) != kScratchSuffix) {
    return false;
  }
  std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - kScratchSuffix.size());
  if (middle.empty()) return true;
  if (middle.size() < 2 || middle[0] != '-') return false;
  for (char c : middle.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<JournalPaths> journal_paths(const char* file_name, const host::File& mapping) {
  std::optional<host::FileId> id = mapping.id();
  std::optional<std::string> directory = host::real_directory(file_name);
  if (!id || !directory) return std::nullopt;
  // The inode (file ID) alone names the journal: the journal sits in the
  // file's own directory, on the file's own device, so the device adds
  // nothing to it, and leaving it out lets the same file seen through the
  // other system find the journal too. Nothing else is called TILMOR-*.JNL.
  char inode[17];
  std::snprintf(inode, sizeof inode, "%llX", static_cast<unsigned long long>(id->inode));
  std::string stem = *directory + "TILMOR-" + inode;
  return JournalPaths{*directory, stem + ".JNL", stem};
}

namespace {
constexpr std::string_view kTemporarySuffix = ".JNT";
constexpr std::string_view kJournalSuffix = ".JNL";

// The part of `name` between the stem of `paths` and `suffix`, when it has both.
std::optional<std::string_view> middle_of(std::string_view name, const JournalPaths& paths, std::string_view suffix) {
  std::string_view stem = std::string_view(paths.stem).substr(paths.directory.size());
  if (name.size() < stem.size() + suffix.size() || name.substr(0, stem.size()) != stem) return std::nullopt;
  if (name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  return name.substr(stem.size(), name.size() - stem.size() - suffix.size());
}
}  // namespace

std::string journal_random_name(const JournalPaths& paths, std::uint64_t random) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(random));
  return paths.stem + "-" + text + std::string(kJournalSuffix);
}

bool is_journal_random_name(std::string_view name, const JournalPaths& paths) {
  std::optional<std::string_view> middle = middle_of(name, paths, kJournalSuffix);
  if (!middle || middle->size() < 2 || middle->size() > 17 || (*middle)[0] != '-') return false;
  for (char c : middle->substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string journal_temporary_name(const JournalPaths& paths, std::uint64_t unique) {
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(unique));
  return paths.stem + "-" + text + std::string(kTemporarySuffix);
}

bool is_journal_temporary(std::string_view name, const JournalPaths& paths) {
  std::optional<std::string_view> middle = middle_of(name, paths, kTemporarySuffix);
  return middle && (middle->empty() || (middle->size() > 1 && (*middle)[0] == '-'));
}

}  // namespace tilmor
