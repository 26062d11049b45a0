// SPDX-License-Identifier: MIT
// The header write-back, and the order in which it reaches the device.
//
// What is on the device after each step, which sync puts it there, and which
// crash (a kill, or the power lost) the order keeps from doing harm. A step
// that says "synced" returns only once its bytes are on the device (fsync;
// macOS F_FULLFSYNC); on Windows a directory cannot be synced, and a rename
// written through (MOVEFILE_WRITE_THROUGH) stands in for it.
//
//  1. The new backup (header/backup.cc, at the export): the exported header
//     is written as a file with no name in the backup's directory (Linux:
//     O_TMPFILE), held open through the edit, or where there is none under
//     .tilmor-DEVICE-INODE-RANDOM.tmp, made exclusively, and synced (1a).
//     On the device: the old backup, and at most a scratch file the next
//     run of this mapping file removes. Nothing is at the backup's name yet:
//     a run that writes nothing (answered N, no answer, a failed editor, a
//     refused size, a taken journal name, a failed change check) drops the
//     copy and leaves the backup as it was, the undo point of the last edit
//     that was written.
//  2. The edited TILMOR.TMP is read back and the region built in memory; the
//     mapping file is checked against what the load saw. Nothing on disk
//     changes.
//  3. The journal (journal::write): the original bytes and the new region
//     are written to a file with no name (Linux: O_TMPFILE) or, where there
//     is none, under TILMOR-<inode>-<unique>.JNT, synced (3a), and given the
//     name TILMOR-<inode>.JNL without replacing anything there (linkat; else
//     link and unlink; Windows: MoveFileEx without replacing); while what
//     stands at that name is of a user who could not have written the
//     mapping file (no run removes it), the name is
//     TILMOR-<inode>-<random>.JNL instead, the random part from the system's
//     random source, a new one at each clash. 3a before the name: a journal
//     at its own name is never one whose bytes had not arrived (a crash
//     before 3a leaves nothing, or only the .JNT, which the next run
//     removes). Anything else already at the .JNL name stops the
//     write-back with nothing written; where no journal can be made for any
//     other reason, the write-back goes on without one and says so: then
//     only a failure reported by the system is undone (step 5).
//  4. The mapping file is checked once more, with nothing between this and
//     the write; if it changed, the journal is removed and nothing written.
//     Then, and only then, the new backup is put in place: what stands at
//     the backup's name is looked at again, the copy is named (linkat, for
//     one with no name, under a scratch name of its own) and renamed over
//     the backup. After 1a: the name never reaches bytes that are not on the
//     device. After 3 and 4: no run that writes nothing replaces it.
//  3b. One directory sync puts the journal's name and the backup's on the
//     device; a backup in another directory (a mapping file reached through
//     a link elsewhere), or one with no journal, has its directory synced on
//     its own. On the device: a whole journal under its name, and the old
//     backup or the whole new one. Before step 5: no crash can leave a
//     region half written with no journal to undo it, nor a new region with
//     the old backup. A cut between the rename and step 5 leaves the new
//     backup (the header as it still is) beside the old region: only there
//     is the undo point of the edit before lost. A journal whose directory
//     cannot be synced is kept, and said: it is whole and synced, and still
//     undoes a kill or a failure.
//  5. The region is written over the file's first N bytes (a shorter file
//     is grown to N first) and the file synced (5). On the device: the new
//     region. If a write or the sync fails, the original bytes and length
//     are put back and synced (5, failure); a file that grew is cut back to
//     its length even when the rest of that fails. If it fails, the journal
//     stays for the next run.
//  6. The journal is removed, not synced: one that a crash brings back finds
//     the region all new, and the next run only syncs the file and removes
//     it (journal::recover). Removed only after 5: a crash never finds the
//     journal gone while the region is not on the device.
//  7. MSG_MODIFIED is printed: after 5, so that the message is still true
//     once the power comes back.
//  8. Only for --restore (header/restore.cc), which has no step 1, since its
//     TILMOR.TMP holds the backup's own bytes and the backup must stay what
//     it restores from until the region is on the device: after 5 the
//     header from before the restore is made the new backup as in step 1
//     (8a, its sync), put in place as in step 4, and its directory synced
//     (8b). After 5: a crash before the region is on the device keeps the
//     backup it restores from; 8a before the rename, as 1a: the backup is
//     the old one or the whole new one.
#include "header/write_back.h"

#include <cstring>

#include "app/messages.h"
#include "header/backup.h"
#include "header/change_check.h"
#include "header/disk_names.h"
#include "header/journal.h"
#include "header/load.h"
#include "header/own_file.h"
#include "support/replace_all.h"

namespace tilmor {
namespace {

std::string line_of(const char* text, std::size_t at) {
  std::size_t lines = 1;
  for (std::size_t i = 0; i < at; ++i) lines += text[i] == '\n' ? 1 : 0;
  return std::string(kTemporaryHeaderFile) + " line " + grouped(lines);
}

std::string bytes_text(std::uint64_t count) { return grouped(count) + (count == 1 ? " byte" : " bytes"); }

// What the next run will make of the region's marker, when that is not
// what the region is: the index does not move, whatever the text says.
// `length` is the file's length before the write-back.
void check_marker(const char* region, unsigned n, std::uint64_t length) {
  std::optional<std::int64_t> stated = find_index_offset(std::string_view(region, std::strlen(region)));
  if (stated && *stated == n) return;
  const std::string stays = "its index stays at " + grouped(n);
  if (!stated) {
    report(kTemporaryHeaderFile,
           "the edited header has no \"OFFSET INDEX: \" marker: the next run will refuse the file; " + stays);
    return;
  }
  const std::string gives = "the edited header's marker gives " + offset_text(*stated);
  if (*stated < kSmallestIndexOffset || *stated > kLargestIndexOffset) {
    report(kTemporaryHeaderFile, gives + ", outside " + grouped(kSmallestIndexOffset) + " to " +
                                     grouped(kLargestIndexOffset) + ": the next run will refuse the file; " + stays);
    return;
  }
  const auto m = static_cast<std::uint64_t>(*stated);
  // Only bytes the file has count: past its end the next run finds none,
  // of the index or of anything else.
  const std::uint64_t after = length > n ? length : n;
  if (m > n && after >= m) {
    report(kTemporaryHeaderFile, gives + ", but " + stays + ": the next run will take the first " + bytes_text(m) +
                                     " as the header, " + grouped(m - n) + " of them the index's");
  } else if (m > n) {
    std::string index = after > n ? ", " + grouped(after - n) + " of them the index's" : "";
    report(kTemporaryHeaderFile, gives + ", but " + stays + ": the next run will take the first " + bytes_text(m) +
                                     " as the header, which is the whole file (" + bytes_text(after) + ")" + index);
  } else {
    report(kTemporaryHeaderFile, gives + ", but " + stays + ": the next run will take only the first " + bytes_text(m) +
                                     " as the header, and the last " + bytes_text(n - m) +
                                     " of this one as the index's");
  }
}

// Says what the region built from the edit would lose or hold that the
// editor did not show: text under the closing bytes, text after a NUL byte,
// a carriage return on its own. `text` is the converted text's length and
// `read` the bytes the file gave, the closing bytes not yet stored.
void check_text(const char* region, unsigned n, std::size_t text, std::size_t read) {
  const std::size_t closing = n - 3;
  if (text > closing && std::memcmp(region + closing, kRegionClosing.data(), text - closing) != 0) {
    report(kTemporaryHeaderFile,
           "the text reaches the header's last 3 bytes, which always hold CR LF and the "
           "end-of-file mark: its last " +
               bytes_text(text - closing) + " will be lost");
  }
  // Past the file's own bytes the region holds the zeros it was cleared
  // with: a header of N = 60,000 has some 58,000 of them not worth a look.
  const std::size_t filled = read < closing ? read : closing;
  for (std::size_t i = text; i < filled; ++i) {
    if (region[i] != '\0') {
      report(line_of(region, text),
             "a NUL byte ends the header text there; what follows it is written, but no longer read as the header");
      break;
    }
  }
  std::size_t first = 0;
  std::size_t lines = 0;
  const std::size_t end = text < closing ? text : closing;
  for (std::size_t i = 0; i < end; ++i) {
    if (region[i] != '\r' || (i + 1 < end && region[i + 1] == '\n')) continue;
    if (lines++ == 0) first = i;
    // One count per line.
    while (i < end && region[i] != '\n') ++i;
  }
  if (lines > 0) {
    std::string more =
        lines > 1 ? " (and in " + grouped(lines - 1) + (lines == 2 ? " more line)" : " more lines)") : "";
    report(line_of(region, first),
           "a carriage return without a line feed after it goes into the header as it is" + more);
  }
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

  // Where the first look for a journal found its place, unless that was
  // not made.
  if (!context.journal) context.journal = journal_paths(context.file_name, mapping);
  const std::optional<JournalPaths>& paths = context.journal;
  std::optional<host::FileId> id = mapping.id();
  std::string why;
  // Step 3: the journal, synced with its name.
  journal::Written written = journal::Written::kNone;
  std::string journal;  // the name it got
  if (!paths || !id) {
    why = "the directory that holds it cannot be found: " + host::last_error();
  } else {
    written = journal::write(*paths, {*id, original_length, {original, kept}, {region, n}}, mapping, &journal, &why);
  }
  // Someone who could write the file put something at the journal's name
  // during the edit: going on without a journal is what they may have wanted.
  if (written == journal::Written::kTaken) {
    report(journal, why);
    return false;
  }
  bool journaled = written == journal::Written::kWritten;
  if (!journaled) report(context.file_name, "this write-back has no journal: " + why);

  // Step 4. The journal took a while to reach the disk: look once more,
  // with nothing between this and the write.
  if (!unchanged_since_load(context)) {
    if (journaled) host::remove_file(journal.c_str());
    return false;
  }
  // The write goes ahead: only now does the new backup replace the old one,
  // whose name one directory sync then puts on the device with the journal's.
  bool placed = place_backup(context.backup, mapping);
  bool names_synced = false;
  if (journaled) {
    names_synced = host::sync_directory(paths->directory);  // step 3b
    // The journal is whole and synced, its name perhaps not yet on the
    // device: it still undoes a write-back that a kill or a failure cuts
    // short, which is better than none.
    if (!names_synced) {
      report(journal, "may not survive a power cut: cannot sync its directory: " + host::last_error());
    }
  }
  // A backup that is not beside the journal (a mapping file reached through
  // a link in another directory), or has no journal beside it, gets its own.
  // The backup sits beside the name as typed, the journal beside the file
  // itself: the same directory unless that name is a link.
  bool beside_journal = names_synced && host::path_kind(context.file_name) == host::PathKind::kRegularFile;
  if (placed && !beside_journal && !host::sync_directory(context.backup.directory)) {
    report(
        context.backup.name,
        "the new backup is in place but may not survive a power cut: cannot sync its directory: " + host::last_error());
  }
  bool grows = original_length < n;
  bool ok = !grows || mapping.reserve(n);
  ok = ok && mapping.write_at(0, region, n) == n && mapping.sync();  // step 5
  bool restored = false;
  if (!ok) {
    std::string failure = host::last_error();
    bool rewritten = mapping.write_at(0, original, kept) == kept;
    // A file that grew goes back to its old length even when nothing else
    // can be done: if every write failed, its old bytes are all still
    // there, and only the zeros of the reserved space followed them.
    bool cut_back = !grows || mapping.truncate(original_length);
    restored = rewritten && cut_back && mapping.sync();  // step 5, failure
    if (!restored) {
      report(context.file_name, "the write-back failed (" + failure + ") and its original could not be put back" +
                                    (journaled ? "; the next run rolls it back from its journal" : ""));
    } else {
      report(context.file_name, "the write-back failed (" + failure + "); its original was put back");
    }
  }
  // Step 6, after the sync of step 5. A journal that cannot be removed is
  // dealt with by the next run.
  if (journaled && (ok || restored) && !host::remove_file(journal.c_str())) {
    report(journal, "cannot remove the journal: " + host::last_error());
  }
  return ok;
}

// Opens the edited temporary header file for reading when it is still this
// run's own: a regular file with one name and the export's owner, opened
// without following a link. Something that is not a regular file gives an
// unopened `file` and true (the size rule refuses it); anything else is said
// in one line, and false.
bool open_edited(const RunContext& context, host::File* file) {
  using Refused = OwnFile::Refused;
  OwnFile own = open_own_file(kTemporaryHeaderFile, context.temporary_made);
  switch (own.refused) {
    case Refused::kNo:
      *file = std::move(own.file);
      return true;
    case Refused::kNotRegular:
      return true;  // no length: the size rule refuses it
    case Refused::kCannotOpen:
      report(kTemporaryHeaderFile,
             "cannot be opened for reading: " + host::last_error() + "; answering O will write nothing");
      return false;
    case Refused::kLink:
    case Refused::kLinks:
    case Refused::kOwner:
      break;
  }
  // Someone put it there after the export: reading it could write anything
  // readable to us, a private key say, into the mapping file.
  report(kTemporaryHeaderFile,
         "is now " + what_stands_there(own) + ", not the file this run wrote; answering O will write nothing");
  return false;
}

}  // namespace

void read_edited_header(RunContext& context) {
  context.edit = EditRead::kUnreadable;
  host::File temporary;
  if (!open_edited(context, &temporary)) return;
  const unsigned n = context.index_offset;
  context.edit = EditRead::kBadSize;
  std::optional<host::FileStamp> stamp = temporary ? temporary.stamp() : std::nullopt;
  if (!stamp) {
    report(kTemporaryHeaderFile, "not a regular file; answering O will be refused");
    return;
  }
  const std::uint64_t size = stamp->size;
  if (size > n || size <= kSmallestEditedSize) {
    report(kTemporaryHeaderFile, bytes_text(size) + "; the header must be " + grouped(kSmallestEditedSize + 1) +
                                     " to " + bytes_text(n) + "; answering O will be refused");
    return;
  }
  char* buffer = context.buffer.data();
  std::memset(buffer, 0, n + 1);
  // Fewer bytes than the file's length would write a cut-off header.
  if (temporary.read(buffer, static_cast<std::size_t>(size)) != size) {
    report(kTemporaryHeaderFile, "cannot be read: " + host::last_error() + "; answering O will be refused");
    return;
  }
  // Line ends back to line feeds, NUL padding, and the closing CR LF and
  // end-of-file mark in the last three bytes, over whatever text reached
  // them.
  replace_all(buffer, "\r\n", "\n");
  check_text(buffer, n, std::strlen(buffer), static_cast<std::size_t>(size));
  std::memcpy(buffer + n - 3, kRegionClosing.data(), kRegionClosing.size());
  check_marker(buffer, n, context.loaded_length);
  context.edit_stamp = *stamp;
  context.edit = EditRead::kBuilt;
}

bool write_back_header(RunContext& context) {
  switch (context.edit) {
    case EditRead::kNotRead:
    case EditRead::kUnreadable:
      return false;
    case EditRead::kBadSize:
      print_message(MSG_BAD_SIZE);
      return false;
    case EditRead::kBuilt:
      break;
  }
  // What is written is what was read and checked before the question: a
  // file changed since then would have had other lines said about it.
  std::optional<host::FileStamp> now = host::stamp_of(kTemporaryHeaderFile);
  if (!now || !(*now == context.edit_stamp)) {
    print_message(MSG_WRITE_FAILED);
    report(kTemporaryHeaderFile, std::string("changed after it was read back; nothing was written; the edit is in ") +
                                     kTemporaryHeaderFile + " until the next run replaces it");
    return false;
  }
  const unsigned n = context.index_offset;
  const char* buffer = context.buffer.data();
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
  // Step 7: the region is on the device and its journal gone.
  print_message(MSG_MODIFIED, context.file_name);
  return true;
}

}  // namespace tilmor
