// SPDX-License-Identifier: MIT
// Any bytes as the journal of a real mapping file, which holds a write-back
// cut off halfway. The recovery may change the file only for a journal that
// is whole and matches it, and then only back to the journal's original; it
// may remove only a torn journal or one it has dealt with. What it must do is
// worked out here a second time, from the documented format.
//
// The first input byte steers the rest towards journals worth trying: bit 0
// writes the mapping file's real identity into the identity fields, bit 1
// puts the right checksum at the end. Without them almost no input would get
// past the checksum or the identity.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/run_context.h"
#include "header/disk_names.h"
#include "header/journal.h"
#include "scratch.h"
#include "support/host.h"

namespace {

constexpr const char* kMapping = "FUZZ.MAP";
constexpr std::size_t kN = 4000;

std::string mapping_file(char fill, std::size_t text, std::size_t index) {
  std::string bytes = "OFFSET INDEX: 4000\n" + std::string(text, fill);
  bytes.resize(kN, '\0');
  bytes.replace(kN - 3, 3, "\r\n\x1A");
  for (std::size_t i = 0; i < index; ++i) bytes.push_back(static_cast<char>(i * 31));
  return bytes;
}

// Before the interrupted write-back, the region it was writing, and what the
// kill left: the first half of the region new, the rest old.
const std::string kOriginal = mapping_file('o', 3000, 500);
const std::string kRegion = mapping_file('n', 3500, 0);
const std::string kTorn = kRegion.substr(0, 2000) + kOriginal.substr(2000);

void fail(const char* what) {
  std::fprintf(stderr, "journal fuzzer: %s\n", what);
  std::abort();
}

std::uint64_t get(std::string_view bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

void put(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

enum class Outcome { kGoesOn, kRolledBack, kFinished, kLeft };

// What the recovery must do with `journal` beside a file holding `file`.
Outcome expected(std::string_view journal, std::string_view file, std::uint64_t device, std::uint64_t inode,
                 std::string* rolled_back) {
  const std::string_view magic = "TILMORJL";
  if (journal.substr(0, magic.size()) != magic.substr(0, journal.substr(0, magic.size()).size())) {
    return Outcome::kLeft;
  }
  if (journal.size() < 44) return Outcome::kGoesOn;
  std::uint64_t length = get(journal, 32, 8);
  std::uint64_t n = get(journal, 40, 4);
  std::uint64_t system = get(journal, 12, 4);
  if (get(journal, 8, 4) != 1 || n < 4000 || n > 60000 || (system != 1 && system != 2)) return Outcome::kLeft;
  std::size_t kept = static_cast<std::size_t>(length < n ? length : n);
  std::size_t whole = 44 + kept + static_cast<std::size_t>(n) + 8;
  if (journal.size() > whole) return Outcome::kLeft;
  if (journal.size() < whole || get(journal, whole - 8, 8) != fnv1a64(journal.substr(0, whole - 8))) {
    return Outcome::kGoesOn;
  }
  std::string_view original = journal.substr(44, kept);
  std::string_view region = journal.substr(44 + kept, static_cast<std::size_t>(n));
  if (get(journal, 24, 8) != inode || (system == 1 && get(journal, 16, 8) != device)) return Outcome::kLeft;
  bool length_fits = file.size() == length || (length < n && file.size() > length && file.size() <= n);
  if (!length_fits) return Outcome::kLeft;
  for (std::size_t i = 0; i < file.size() && i < n; ++i) {
    bool fits = file[i] == region[i] || (i < kept ? file[i] == original[i] : file[i] == '\0');
    if (!fits) return Outcome::kLeft;
  }
  if (file.substr(0, static_cast<std::size_t>(n)) == region) return Outcome::kFinished;
  *rolled_back = std::string(original) + (length > n ? std::string(file.substr(kept)) : "");
  return Outcome::kRolledBack;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tilmor::fuzz::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t steer = data[0];
  std::string journal(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A file of the kill's making, or one the journal's region has reached in full.
  const std::string& file = steer & 4 ? kRegion + kOriginal.substr(kN) : kTorn;
  if (!tilmor::fuzz::write_whole_file(kMapping, file.data(), file.size())) fail("cannot write the mapping file");

  tilmor::RunContext context;
  context.file_name = kMapping;
  context.mapping = tilmor::host::open_read_write(kMapping);
  if (!context.mapping) fail("cannot open the mapping file");
  struct stat st;
  if (::stat(kMapping, &st) != 0) fail("cannot stat the mapping file");
  std::optional<tilmor::JournalPaths> paths = tilmor::journal_paths(kMapping, context.mapping);
  if (!paths) fail("no journal name");

  if ((steer & 1) && journal.size() >= 32) {
    put(journal, 12, 1, 4);
    put(journal, 16, st.st_dev, 8);
    put(journal, 24, st.st_ino, 8);
  }
  if ((steer & 2) && journal.size() >= 8) {
    put(journal, journal.size() - 8, fnv1a64(std::string_view(journal).substr(0, journal.size() - 8)), 8);
  }
  if (!tilmor::fuzz::write_whole_file(paths->journal.c_str(), journal.data(), journal.size())) {
    fail("cannot write the journal");
  }

  std::string rolled_back;
  Outcome want = expected(journal, file, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          &rolled_back);
  bool goes_on = tilmor::journal::recover(context);
  context.mapping.close();
  std::string after = tilmor::fuzz::read_back(kMapping);
  bool journal_left = tilmor::host::path_kind(paths->journal.c_str()) != tilmor::host::PathKind::kAbsent;

  if (goes_on != (want == Outcome::kGoesOn)) fail(goes_on ? "went on past a journal" : "stopped for a torn journal");
  if (journal_left != (want == Outcome::kLeft))
    fail(journal_left ? "left a journal it dealt with" : "removed a journal");
  if (want == Outcome::kRolledBack) {
    if (after != rolled_back) fail("rolled back to something else than the journal's original");
  } else if (after != file) {
    fail("changed the mapping file without a whole, matching journal");
  }
  std::remove(paths->journal.c_str());
  return 0;
}
