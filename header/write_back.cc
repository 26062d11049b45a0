// SPDX-License-Identifier: MIT
#include "header/write_back.h"

#include <cstring>

#include "app/messages.h"
#include "header/change_check.h"
#include "header/export.h"
#include "header/journal.h"
#include "support/replace_all.h"

namespace tilmor {
namespace {

// Builds the region in the buffer from the temporary file's T bytes: line
// ends back to line feeds, NUL padding, and the closing CR LF and end-of-file
// mark in the last three bytes, over whatever text reached them.
bool build_region(char* buffer, unsigned n, host::File& temporary, std::size_t size) {
  std::memset(buffer, 0, n + 1);
  if (temporary.read(buffer, size) != size) return false;
  replace_all(buffer, "\r\n", "\n");
  buffer[n - 3] = '\x0D';
  buffer[n - 2] = '\x0A';
  buffer[n - 1] = '\x1A';
  return true;
}

// Writes the N-byte region at the start of the mapping file so that it is
// all there, on the device, or not there at all. The original bytes, as the
// load saw them and the change check has just found them again, go into the
// journal first (synced, and its name too), so that even a run killed
// halfway is undone by the next one; they are also put back at once if a
// write or the sync fails. Where no journal can be made the write-back goes
// on without one, and says so.
bool replace_region(RunContext& context, const char* region, unsigned n) {
  host::File& mapping = context.mapping;
  const std::uint64_t original_length = context.loaded_length;
  const std::size_t kept = original_length < n ? static_cast<std::size_t>(original_length) : n;
  const char* original = context.loaded.data();

  std::optional<journal::Paths> paths = journal::paths_for(context.file_name, mapping);
  std::optional<host::FileId> id = mapping.id();
  std::string why = "the directory that holds it cannot be found: " + host::last_error();
  bool journaled = paths && id && journal::write(*paths, {*id, original_length, {original, kept}, {region, n}}, &why);
  if (!journaled) report(context.file_name, "this write-back has no journal: " + why);

  // The journal took a while to reach the disk: look once more, with
  // nothing between this and the write.
  if (!unchanged_since_load(context)) {
    if (journaled) host::remove_file(paths->journal.c_str());
    return false;
  }
  bool grows = original_length < n;
  bool ok = !grows || mapping.reserve(n);
  ok = ok && mapping.rewind() && mapping.write(region, n) == n && mapping.sync();
  bool restored = false;
  if (!ok) {
    std::string failure = host::last_error();
    bool rewritten = mapping.rewind() && mapping.write(original, kept) == kept;
    // A file that grew goes back to its old length even when nothing else
    // can be done: if every write failed, its old bytes are all still
    // there, and only the zeros of the reserved space followed them.
    bool cut_back = !grows || mapping.truncate(original_length);
    restored = rewritten && cut_back && mapping.sync();
    if (!restored) {
      report(context.file_name, "the write-back failed (" + failure + ") and its original could not be put back" +
                                    (journaled ? "; the next run rolls it back from its journal" : ""));
    }
  }
  // A journal that cannot be removed is dealt with by the next run.
  if (journaled && (ok || restored) && !host::remove_file(paths->journal.c_str())) {
    report(paths->journal, "cannot remove the journal: " + host::last_error());
  }
  return ok;
}

}  // namespace

bool write_back_header(RunContext& context) {
  host::File temporary = host::open_read(kTemporaryHeaderFile);
  if (!temporary) {
    report(kTemporaryHeaderFile, "cannot be opened for reading: " + host::last_error());
    return false;
  }

  const unsigned n = context.index_offset;
  std::optional<std::uint64_t> size = temporary.length();
  if (!size || *size > n || *size <= kSmallestEditedSize) {
    print_message(MSG_BAD_SIZE);
    return false;
  }
  char* buffer = context.buffer.data();
  // Fewer bytes than the file's length would write a cut-off header.
  if (!build_region(buffer, n, temporary, static_cast<std::size_t>(*size))) {
    print_message(MSG_BAD_SIZE);
    return false;
  }
  // Nothing goes over a file that someone else changed meanwhile.
  if (!unchanged_since_load(context)) {
    print_message(MSG_WRITE_FAILED);
    return false;
  }
  // The file already holds this very region: writing it would change
  // nothing but the modification time.
  if (context.loaded_length >= n && std::memcmp(buffer, context.loaded.data(), n) == 0) {
    print_message(MSG_MODIFIED, context.file_name);
    return true;
  }
  if (!replace_region(context, buffer, n)) {
    print_message(MSG_WRITE_FAILED);
    return false;
  }
  print_message(MSG_MODIFIED, context.file_name);
  return true;
}

}  // namespace tilmor
