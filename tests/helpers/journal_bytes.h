// SPDX-License-Identifier: MIT
// Journals as a write-back leaves them, made here from the documented format
// (docs/journal.md) rather than by the code under test, so that a change of
// format shows.
#ifndef TILMOR_TESTS_HELPERS_JOURNAL_BYTES_H
#define TILMOR_TESTS_HELPERS_JOURNAL_BYTES_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tilmor::testing {

struct Identity {
  std::uint32_t system = 1;  // POSIX
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

inline Identity identity_of(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  return {1, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline void put_le(std::string& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

// The journal of a write-back of `region` over a file that held `original`.
inline std::string journal_bytes(const Identity& id, const std::string& original, const std::string& region) {
  std::string out = "TILMORJL";
  put_le(out, 1, 4);
  put_le(out, id.system, 4);
  put_le(out, id.device, 8);
  put_le(out, id.inode, 8);
  put_le(out, original.size(), 8);
  put_le(out, region.size(), 4);
  out += original.substr(0, region.size());
  out += region;
  put_le(out, fnv1a64(out), 8);
  return out;
}

// Where the journal of `mapping` goes (suffix ".JNT" for its temporary name).
inline std::filesystem::path journal_path(const std::filesystem::path& mapping, const char* suffix = ".JNL") {
  char name[64];
  std::snprintf(name, sizeof name, "TILMOR-%llX%s", static_cast<unsigned long long>(identity_of(mapping).inode),
                suffix);
  return std::filesystem::canonical(mapping).parent_path() / name;
}

}  // namespace tilmor::testing

#endif
