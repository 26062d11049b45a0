// SPDX-License-Identifier: MIT
// The rollback journal of a write-back: the region's original bytes and its
// new bytes, on disk and synced before the region is overwritten, so that a
// run killed halfway (or a machine that lost power) can be undone by the next
// run. The format is in docs/journal.md.
#ifndef TILMOR_HEADER_JOURNAL_H
#define TILMOR_HEADER_JOURNAL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "app/run_context.h"
#include "support/host.h"

namespace tilmor::journal {

// What a journal holds. The views point into the caller's bytes.
struct Record {
  host::FileId file;
  std::uint64_t original_length = 0;
  std::string_view original;  // the file's first min(original_length, N) bytes
  std::string_view region;    // the new region, N bytes
};

enum class Decoded {
  kWhole,    // a journal, complete and intact
  kTorn,     // the start of a journal whose writing never finished
  kForeign,  // not a journal of this format
  kLater,    // a journal of a later format, which this tilmor cannot read
};
Decoded decode(std::string_view bytes, Record* record);

enum class Written {
  kWritten,  // the journal is on the device under its name
  kNone,     // no journal could be made: the write-back may go on without one
  kTaken,    // something else is at the journal's name: nothing may be written
};

// Writes the journal as a file with no name yet (or under a unique temporary
// name, where the system has no such file), as private as `mapping`, syncs
// it and gives it the journal's name without ever replacing what is there;
// the name is on the device only once the caller has synced the directory.
// The name (*named) is paths.journal, or, while something of a user who
// could not have written the mapping file holds that, one with a random
// part (header/disk_names.h). Unless kWritten, nothing of it is left behind,
// except a temporary file when even removing that failed, and `why` says
// what failed.
Written write(const JournalPaths& paths, const Record& record, const host::File& mapping, std::string* named,
              std::string* why);

// Looks for the mapping file's journals before its header is loaded, at its
// own name and at those with a random part, and deals with them: what a
// user who could not have written the mapping file put there is left as it
// is, with a line, as if there were nothing, unless it is a whole journal
// that matches the file; a torn journal is removed and the run goes on; a
// whole journal that matches the file is finished or rolled back, and the
// run stops; anything else there stops the run untouched, and so does a
// journal that others than its owner may write or that has more names. A
// temporary journal left over is removed when it is trusted as a journal,
// else left alone with a line. True to go on.
bool recover(RunContext& context);

// For a run that only reads the header: false, after a line that says so,
// when the mapping file may hold a half-written region that a run must first
// recover (a whole journal, or one of a later tilmor, at one of its journal's
// names),
// or when that cannot be looked at. A torn journal, or anything that is not
// one, leaves the region as the last finished write-back left it. Nothing is
// applied or removed.
bool settled_for_reading(const char* file_name, const host::File& mapping);

}  // namespace tilmor::journal

#endif
