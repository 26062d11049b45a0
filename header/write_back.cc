#include "header/write_back.h"

#include <cstring>

#include "app/messages.h"
#include "header/change_check.h"
#include "header/export.h"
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
// all there, on the device, or not there at all. The file has just been seen
// to hold `original`, its first min(L, N) bytes, and L bytes in all: that is
// put back if anything fails on the way.
bool replace_region(host::File& mapping, const char* region, unsigned n, const char* original,
                    std::uint64_t original_length) {
  std::size_t kept = original_length < n ? static_cast<std::size_t>(original_length) : n;
  bool grows = original_length < n;
  bool ok = !grows || mapping.reserve(n);
  ok = ok && mapping.rewind() && mapping.write(region, n) == n && mapping.sync();
  if (!ok) {
    // Best effort: nothing better can be done if putting back fails too.
    if (mapping.rewind()) mapping.write(original, kept);
    if (grows) mapping.truncate(original_length);
    mapping.sync();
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
  if (!replace_region(context.mapping, buffer, n, context.loaded.data(), context.loaded_length)) {
    print_message(MSG_WRITE_FAILED);
    return false;
  }
  print_message(MSG_MODIFIED, context.file_name);
  return true;
}

}  // namespace tilmor
