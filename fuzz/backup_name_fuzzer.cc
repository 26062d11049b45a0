// SPDX-License-Identifier: MIT
// Any mapping file name. The backup name may only change the two bytes after
// the first dot of the file-name part (and add them where the name is too
// short), and the export must never overwrite the mapping file with the
// header, whatever its name and whatever already stands at the backup name.
// Names that are one plain file name are tried for real, in a scratch
// directory: once as they are, once with the backup name already a link to
// the mapping file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_context.h"
#include "header/disk_names.h"
#include "header/export.h"
#include "header/load.h"
#include "scratch.h"
#include "support/host.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "backup name fuzzer: %s\n", what);
  std::abort();
}

void check_name_rule(const std::string& name, const std::optional<std::string>& backup) {
  std::size_t start = name.rfind('/');
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t dot = name.find('.', start);
  if (dot == std::string::npos) {
    if (backup) fail("a backup name for a name without a dot");
    return;
  }
  if (!backup) fail("no backup name for a name with a dot");
  const std::string& b = *backup;
  std::size_t expected_size = name.size() > dot + 3 ? name.size() : dot + 3;
  if (b.size() != expected_size) fail("backup name of the wrong length");
  if (b.compare(0, dot + 1, name, 0, dot + 1) != 0) fail("backup name changed the part before the extension");
  if (b[dot + 1] != 'T' || b[dot + 2] != 'E') fail("backup extension does not begin with TE");
  if (name.size() > dot + 3 && b.compare(dot + 3, std::string::npos, name, dot + 3) != 0) {
    fail("backup name changed the extension past its second character");
  }
}

// A plain name in the current directory that the system can take as it is.
bool usable_here(const std::string& name) {
  return !name.empty() && name.size() < 200 && name != "." && name != ".." && name.find('/') == std::string::npos;
}

const std::string& mapping_bytes() {
  static const std::string bytes = [] {
    std::string region = "CARTE\nOFFSET INDEX: 4000\nLigne du cartouche.\n";
    region.resize(4000, '\0');
    region[3997] = '\r';
    region[3998] = '\n';
    region[3999] = '\x1A';
    return region + "INDEX";
  }();
  return bytes;
}

void export_for_real(const std::string& name, const std::optional<std::string>& backup, bool link_backup) {
  if (!tilmor::fuzz::write_whole_file(name.c_str(), mapping_bytes().data(), mapping_bytes().size())) return;
  if (link_backup && backup && *backup != name) {
    if (::symlink(name.c_str(), backup->c_str()) != 0) fail("cannot link the backup name");
  }
  {
    tilmor::RunContext context;
    context.file_name = name.c_str();
    context.mapping = tilmor::host::open_read_write(name.c_str());
    context.buffer = tilmor::host::Block(tilmor::kHeaderBufferSize);
    if (!context.mapping || !context.buffer) fail("cannot open the mapping file");
    if (!tilmor::load_header(context)) fail("the header did not load");
    tilmor::export_header(context);
  }
  if (tilmor::fuzz::read_back(name.c_str()) != mapping_bytes()) fail("the export changed the mapping file");
  ::unlink(name.c_str());
  if (backup) ::unlink(backup->c_str());
  ::unlink(tilmor::kTemporaryHeaderFile);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tilmor::fuzz::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A name reaches the program as a C string: it ends at its first NUL.
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string name(raw.substr(0, raw.find('\0')));
  std::optional<std::string> backup = tilmor::backup_name(name);
  check_name_rule(name, backup);
  if (usable_here(name)) {
    export_for_real(name, backup, false);
    export_for_real(name, backup, true);
  }
  return 0;
}
