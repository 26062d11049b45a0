// SPDX-License-Identifier: MIT
#include "header/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "app/messages.h"
#include "header/disk_names.h"
#include "header/load.h"
#include "header/own_file.h"
#include "header/protection.h"
#include "header/trusted_read.h"

namespace tilmor::journal {
namespace {

constexpr std::string_view kMagic = "TILMORJL";
constexpr std::uint32_t kVersion = 1;
// Magic, version, identity (system, device, inode), original length, N.
constexpr std::size_t kHeadSize = 8 + 4 + 4 + 8 + 8 + 8 + 4;
constexpr std::size_t kChecksumSize = 8;
constexpr std::size_t kLargestJournal = kHeadSize + 2 * std::size_t{kLargestIndexOffset} + kChecksumSize;

constexpr std::uint64_t kFnvPrime = 0x100000001b3u;

// FNV-1a, 64 bits. A NUL byte leaves the hash as it is before the multiply,
// so a run of k of them is one multiplication by the prime's k-th power:
// the region and its original are mostly NUL padding, and one multiply a
// byte, each waiting for the last, would be most of a write-back's work.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325u;

// `hash` carried on over `bytes`, so that a journal's pieces are hashed
// where they lie, one after the other.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFnvOffsetBasis) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] != '\0') {
      hash = (hash ^ static_cast<unsigned char>(bytes[i])) * kFnvPrime;
      ++i;
      continue;
    }
    // Eight bytes at a time across the run, then byte by byte to its end.
    std::size_t end = i;
    for (std::uint64_t word = 0; end + sizeof word <= bytes.size(); end += sizeof word) {
      std::memcpy(&word, bytes.data() + end, sizeof word);
      if (word != 0) break;
    }
    while (end < bytes.size() && bytes[end] == '\0') ++end;
    // The power by squaring: one multiply per bit of the run's length.
    std::uint64_t power = kFnvPrime;
    for (std::size_t k = end - i; k != 0; k >>= 1) {
      if ((k & 1) != 0) hash *= power;
      power *= power;
    }
    i = end;
  }
  return hash;
}

// `value` in `size` bytes, least significant first, at `out`; returns where the next field goes.
char* put(char* out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::uint64_t get(std::string_view bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::size_t kept_length(std::uint64_t original_length, std::uint64_t n) {
  return static_cast<std::size_t>(original_length < n ? original_length : n);
}

// The file's first bytes and its length, as they stand now.
struct Current {
  std::uint64_t length = 0;
  std::string head;  // min(length, N) bytes
};

bool read_current(host::File& mapping, std::size_t n, Current* current) {
  std::optional<std::uint64_t> length = mapping.length();
  if (!length) return false;
  current->length = *length;
  current->head.assign(kept_length(*length, n), '\0');
  return mapping.read_at(0, current->head.data(), current->head.size()) == current->head.size();
}

// True when what the file holds now can only have come from the write-back
// the journal describes, cut off at some point: every byte of the region is
// the original one or the new one at its place (a grown part may still hold
// the NUL bytes of the space reserved for it), and the length is the original
// one or, for a file that had to grow, on the way to N. Anything else was
// changed afterwards by someone else, and rolling back would undo that.
bool matches(const Record& record, const host::FileId& file, const Current& current) {
  // A journal made by the other system (the same disk seen from Windows and
  // from POSIX, as Wine does) has device numbers that mean nothing here: the
  // file ID and the bytes decide.
  bool same_system = record.file.system == file.system;
  if (record.file.inode != file.inode || (same_system && record.file.device != file.device)) return false;
  const std::uint64_t n = record.region.size();
  const std::uint64_t original = record.original_length;
  bool length_fits = current.length == original || (original < n && current.length > original && current.length <= n);
  if (!length_fits) return false;
  for (std::size_t i = 0; i < current.head.size(); ++i) {
    char byte = current.head[i];
    bool fits = byte == record.region[i] || (i < record.original.size() ? byte == record.original[i] : byte == '\0');
    if (!fits) return false;
  }
  return true;
}

// distrust()'s reason for `status`, naming its owner where the reason does
// not: a file with more names than one is said to be someone's.
std::string distrust_named(const host::Status& status, const host::Status& mapping, const char* mapping_name,
                           std::uint64_t names_allowed) {
  std::string why = distrust(status, mapping, mapping_name, names_allowed);
  if (!why.empty() && status.owned && status.links > names_allowed) {
    why = "owned by " + user_text(status.owner) + "; it " + why;
  }
  return why;
}

// Deals with the temporary journals a run killed while writing its journal
// left: that run never touched the region. Each is removed when it is
// trusted as a journal would be; one with two names is the journal itself,
// caught between its two names. One not trusted is left as it is, with a
// line, since it is never applied.
void remove_temporaries(const JournalPaths& paths, const std::vector<std::string>& names, const host::Status& mapping,
                        const char* mapping_name, const std::vector<host::FileId>& journal_ids) {
  for (const std::string& name : names) {
    if (!is_journal_temporary(name, paths)) continue;
    const std::string path = paths.directory + name;
    OwnFile own = open_regular(path.c_str());
    if (own.refused != OwnFile::Refused::kNo) continue;  // not a journal of ours: left alone
    std::optional<host::FileId> id = own.file.id();
    bool is_journal = id && std::find(journal_ids.begin(), journal_ids.end(), *id) != journal_ids.end();
    std::string why = distrust_named(own.status, mapping, mapping_name, is_journal ? 2 : 1);
    own.file.close();
    if (!why.empty()) {
      report(path, why + "; left as it is; its owner or root can remove it");
      continue;
    }
    remove_unprotected(path.c_str());
  }
}

// The journal's bytes for `record`, as pieces of it where they lie: its head
// (built in `head`), the original, the region and the checksum (in
// `checksum`), so that the N bytes of each are never copied to be written.
struct Pieces {
  char head[kHeadSize];
  char checksum[kChecksumSize];
  std::string_view all[4];
};

void lay_out(const Record& record, Pieces* pieces) {
  char* at = pieces->head;
  for (char c : kMagic) *at++ = c;
  at = put(at, kVersion, 4);
  at = put(at, record.file.system, 4);
  at = put(at, record.file.device, 8);
  at = put(at, record.file.inode, 8);
  at = put(at, record.original_length, 8);
  put(at, record.region.size(), 4);
  std::string_view head(pieces->head, kHeadSize);
  std::uint64_t hash = fnv1a64(record.region, fnv1a64(record.original, fnv1a64(head)));
  put(pieces->checksum, hash, 8);
  pieces->all[0] = head;
  pieces->all[1] = record.original;
  pieces->all[2] = record.region;
  pieces->all[3] = std::string_view(pieces->checksum, kChecksumSize);
}

}  // namespace

Decoded decode(std::string_view bytes, Record* record) {
  // A journal is written in one go from its start, so a torn one is a prefix
  // of a whole one: its magic, as far as it got, and any field it reached.
  std::string_view magic = bytes.substr(0, kMagic.size());
  if (magic != kMagic.substr(0, magic.size())) return Decoded::kForeign;
  if (bytes.size() < kHeadSize) return Decoded::kTorn;
  if (get(bytes, 8, 4) > kVersion) return Decoded::kLater;
  if (get(bytes, 8, 4) != kVersion) return Decoded::kForeign;
  std::uint64_t n = get(bytes, 40, 4);
  std::uint64_t original_length = get(bytes, 32, 8);
  std::uint32_t system = static_cast<std::uint32_t>(get(bytes, 12, 4));
  if (n < kSmallestIndexOffset || n > kLargestIndexOffset) return Decoded::kForeign;
  if (system != host::kPosixFileId && system != host::kWindowsFileId) return Decoded::kForeign;
  std::size_t kept = kept_length(original_length, n);
  std::size_t whole = kHeadSize + kept + static_cast<std::size_t>(n) + kChecksumSize;
  if (bytes.size() > whole) return Decoded::kForeign;
  if (bytes.size() < whole) return Decoded::kTorn;
  if (get(bytes, whole - kChecksumSize, 8) != fnv1a64(bytes.substr(0, whole - kChecksumSize))) {
    return Decoded::kTorn;
  }
  record->file = {system, get(bytes, 16, 8), get(bytes, 24, 8)};
  record->original_length = original_length;
  record->original = bytes.substr(kHeadSize, kept);
  record->region = bytes.substr(kHeadSize + kept, static_cast<std::size_t>(n));
  return Decoded::kWhole;
}

namespace {

// True when what stands at `path` (a link not followed) belongs to someone
// who could not have written the mapping file: no run of ours may remove it,
// and it is never applied.
bool held_by_stranger(const std::string& path, const std::optional<host::Status>& mapping) {
  std::optional<host::Status> there = host::status_of(path.c_str());
  return there && mapping && !owner_could_write(*there, *mapping);
}

// Gives the journal, whole and synced, a name through `give` (which never
// replaces what is there, and says *taken when something is): its own, or,
// while a stranger's file holds that, one with a random part, another one
// at each clash. Sets *named; false with *taken when its own name is held
// by anything else.
template <typename Give>
bool name_journal(const JournalPaths& paths, const host::File& mapping, Give give, std::string* named, bool* taken,
                  std::string* why) {
  const std::optional<host::Status> status = mapping.status();
  bool own_name = !held_by_stranger(paths.journal, status);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t random = 0;
    if (!own_name && !host::random_bytes(&random, sizeof random)) {
      *why = "the system's random source gave nothing for a name of its own: " + host::last_error();
      return false;
    }
    *named = own_name ? paths.journal : journal_random_name(paths, random);
    *taken = false;
    if (give(named->c_str(), taken)) return true;
    if (!*taken) {
      *why = "cannot name " + *named + ": " + host::last_error();
      return false;
    }
    // Taken meanwhile: by a stranger, it is passed over as before.
    if (own_name && !held_by_stranger(paths.journal, status)) return false;
    own_name = false;
  }
  *why = "cannot name " + *named + ": every name tried was taken";
  *taken = false;
  return false;
}

}  // namespace

Written write(const JournalPaths& paths, const Record& record, const host::File& mapping, std::string* named,
              std::string* why) {
  Pieces pieces;
  lay_out(record, &pieces);
  const std::size_t size = kHeadSize + record.original.size() + record.region.size() + kChecksumSize;
  *named = paths.journal;
  // No name at all while it is written, where the system can: a name fixed
  // in advance is one that someone else could take first.
  bool unsupported = false;
  host::File file = host::create_unnamed(paths.directory, private_access(mapping, paths.directory), &unsupported);
  std::string temporary;  // the name it is written under, if it has one
  if (!file && !unsupported) {
    *why = "cannot create a journal in " + paths.directory + ": " + host::last_error();
    return Written::kNone;
  }
  if (!file) {
    // Unique, made exclusively: a name taken meanwhile is passed over.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t unique = static_cast<std::uint64_t>(std::chrono::nanoseconds(now).count());
    for (std::uint64_t attempt = 0; attempt < 16 && !file; ++attempt) {
      temporary = journal_temporary_name(paths, unique + attempt * 0x9E3779B9u);
      file = host::create_new(temporary.c_str(), private_access(mapping, paths.directory));
    }
    if (!file) {
      *why = "cannot create " + temporary + ": " + host::last_error();
      return Written::kNone;
    }
  }
  const std::string shown = temporary.empty() ? paths.journal : temporary;
  bool ok = file.write_pieces(pieces.all, 4) == size;
  if (!ok) *why = "cannot write " + shown + ": " + host::last_error();
  if (ok && !file.sync()) {  // step 3a (header/write_back.cc): the bytes before their name
    ok = false;
    *why = "cannot sync " + shown + ": " + host::last_error();
  }
  bool taken = false;
  if (ok && temporary.empty()) {
    ok = name_journal(
        paths, mapping, [&file](const char* to, bool* clash) { return file.give_name(to, clash); }, named, &taken, why);
  }
  if (!file.close() && ok) {
    ok = false;
    *why = "cannot close " + shown + ": " + host::last_error();
    if (temporary.empty()) host::remove_file(named->c_str());
  }
  if (ok && !temporary.empty()) {
    ok = name_journal(
        paths, mapping,
        [&temporary](const char* to, bool* clash) {
          return host::rename_without_replacing(temporary.c_str(), to, clash);
        },
        named, &taken, why);
  }
  if (!ok) {
    if (!temporary.empty()) host::remove_file(temporary.c_str());  // a left-over is removed by the next run
    if (taken) {
      *why = "something else is at the name of this write-back's journal; nothing was written";
      return Written::kTaken;
    }
    return Written::kNone;
  }
  return Written::kWritten;
}

namespace {

// What stands at a journal's name and whose it is, in brackets for a line
// about it; nothing where the system keeps no owners.
std::string whose(const std::optional<host::Status>& status) {
  return status && status->owned ? " (" + what_stands(*status) + ")" : "";
}

// The line for what stands at a journal's name that is not one tilmor made,
// when its owner could have written the mapping file: it may be anything,
// a journal damaged included, and the run stops.
void say_not_a_journal(const std::string& journal, const char* name, const std::optional<host::Status>& status) {
  report(journal, "not a tilmor journal" + whose(status) + ", at the name of the journal of " + name +
                      "; left as it is, nothing done");
}

// A file at a journal's name that could be one but cannot be read: it may
// be a whole journal, so the run stops, and the line says whose it is.
void say_unreadable(const std::string& journal, const std::optional<host::Status>& status, const std::string& why,
                    const char* ending) {
  report(journal, "cannot read the journal" + whose(status) + ": " + why + "; " + ending);
}

// What stands at one of the journal's names, looked at once: the file
// opened here is what is judged, never what the name holds afterwards.
struct AtName {
  std::string path;
  host::PathKind kind = host::PathKind::kAbsent;
  host::File file;                     // open when a regular file stands there and opens
  std::optional<host::Status> status;  // the open file's, else what stands at the name (a link not followed)
  std::string refused;                 // why a regular file there did not open
};

AtName look_at(std::string path) {
  AtName at;
  at.path = std::move(path);
  at.kind = host::path_kind(at.path.c_str());
  if (at.kind == host::PathKind::kAbsent || at.kind == host::PathKind::kUnknown) return at;
  bool link = false;
  if (at.kind == host::PathKind::kRegularFile) {
    at.file = host::open_unfollowed(at.path.c_str(), &link);
    if (!at.file) at.refused = host::last_error();
  }
  if (link) at.kind = host::PathKind::kOther;  // put there since the look
  at.status = at.file ? at.file.status() : host::status_of(at.path.c_str());
  if (!at.status)
    at.kind = host::path_kind(at.path.c_str()) == host::PathKind::kAbsent ? host::PathKind::kAbsent
                                                                          : host::PathKind::kUnknown;
  return at;
}

enum class Judged {
  kNothing,  // nothing there, or a stranger's file passed over: as if there were no journal
  kTorn,     // the start of a trusted journal: to be removed, and the run goes on
  kWhole,    // a whole trusted journal, in the record: to be applied
  kStopped,  // not to be applied, after its line: the run stops
};

// Someone who could not have written the mapping file cannot have made a
// journal of a write-back of it, so what they put at a journal's name is
// never applied, and never removed (it is not ours to remove): the run goes
// on as if there were none. Except a whole journal of this file as it is:
// a real one can fail the owner test (root squashed on a network file
// system, a grant by an access list), and the region may be half written.
Judged pass_over(AtName& at, host::File& mapping_file, const char* name) {
  const host::Status& status = *at.status;
  if (at.file && status.regular && status.length <= kLargestJournal) {
    std::string bytes(static_cast<std::size_t>(status.length), '\0');
    Record record;
    std::optional<host::FileId> id = mapping_file.id();
    Current current;
    bool whole = at.file.read(bytes.data(), bytes.size()) == bytes.size() &&
                 decode(bytes, &record) == Decoded::kWhole && id &&
                 read_current(mapping_file, record.region.size(), &current) && matches(record, *id, current);
    if (whole) {
      report(at.path, std::string("a whole journal of an interrupted write-back of ") + name + ", but owned by " +
                          user_text(status.owner) +
                          ", who could not write it; not applied; its owner or root can remove it");
      return Judged::kStopped;
    }
  }
  at.file.close();
  report(at.path, what_stands(status) + ", who could not write " + name +
                      ", so no journal of it; left as it is; its owner or root can remove it");
  return Judged::kNothing;
}

// Judges what stands at one of the journal's names and, when it is a
// journal to be trusted, decodes it into `record`, whose views point into
// `bytes`.
Judged judge(AtName& at, host::File& mapping_file, const host::Status& mapping, const char* name, std::string* bytes,
             Record* record) {
  switch (at.kind) {
    case host::PathKind::kAbsent:
      return Judged::kNothing;
    case host::PathKind::kUnknown:
      report(at.path, "cannot look at the journal: " + host::last_error() + "; nothing done");
      return Judged::kStopped;
    case host::PathKind::kRegularFile:
    case host::PathKind::kOther:
      break;
  }
  if (!owner_could_write(*at.status, mapping)) return pass_over(at, mapping_file, name);
  if (at.kind == host::PathKind::kOther) {
    say_not_a_journal(at.path, name, at.status);
    return Judged::kStopped;
  }
  if (!at.file) {
    say_unreadable(at.path, at.status, at.refused, "nothing done");
    return Judged::kStopped;
  }
  // Asked after the temporaries are gone: the one caught between its two
  // names has one now.
  TrustedRead read = read_trusted(std::move(at.file), mapping, name, kLargestJournal + 1);
  switch (read.refused) {
    case TrustedRead::Refused::kNo:
      break;
    case TrustedRead::Refused::kLink:
    case TrustedRead::Refused::kNotRegular:
      say_not_a_journal(at.path, name, at.status);
      return Judged::kStopped;
    case TrustedRead::Refused::kDistrusted: {
      // Its owner could have written the file: it may be a real journal
      // that someone else could have changed since.
      // The names are counted on the file as it is now, its owner is as it was.
      std::string why = read.why;
      if (why.rfind("has ", 0) == 0 && at.status->owned)
        why = "owned by " + user_text(at.status->owner) + "; it " + why;
      report(at.path, why + "; not applied; its owner or root can remove it");
      return Judged::kStopped;
    }
    case TrustedRead::Refused::kCannotOpen:
    case TrustedRead::Refused::kCannotRead:
      say_unreadable(at.path, at.status, read.why, "nothing done");
      return Judged::kStopped;
  }
  *bytes = std::move(read.bytes);
  switch (decode(*bytes, record)) {
    case Decoded::kWhole:
      return Judged::kWhole;
    case Decoded::kTorn:
      // The region is written only once the whole journal is on disk.
      return Judged::kTorn;
    case Decoded::kForeign:
      say_not_a_journal(at.path, name, at.status);
      return Judged::kStopped;
    case Decoded::kLater:
      report(at.path, std::string("a journal of a later tilmor, at the name of the journal of ") + name +
                          "; left as it is, nothing done");
      return Judged::kStopped;
  }
  return Judged::kStopped;
}

// Finishes the write-back or rolls it back, as `record` says, when the file
// is as that write-back may have left it; then the run stops (false), after
// the line that says what was done.
bool apply(host::File& mapping, const std::string& journal, const char* name, const Record& record) {
  std::optional<host::FileId> id = mapping.id();
  Current current;
  if (!id || !read_current(mapping, record.region.size(), &current)) {
    report(name, "cannot read it to recover an interrupted write-back: " + host::last_error());
    return false;
  }
  if (!matches(record, *id, current)) {
    report(journal, std::string("the journal of an interrupted write-back does not match ") + name +
                        "; left as it is, nothing done");
    return false;
  }
  const char* journal_name = journal.c_str();
  if (current.head == record.region) {
    // The region is all there, but maybe not yet on the device (step 5's sync).
    if (!mapping.sync()) {
      report(name, "cannot sync an interrupted write-back that had finished: " + host::last_error());
      return false;
    }
    if (!remove_unprotected(journal_name)) report(journal, "cannot remove the journal: " + host::last_error());
    report(name, "an interrupted write-back had finished; its journal is removed; run tilmor again");
    return false;
  }
  bool grew = record.original_length < record.region.size();
  bool put_back = mapping.write_at(0, record.original.data(), record.original.size()) == record.original.size();
  // Synced before the journal goes, as step 5 before step 6.
  put_back = put_back && (!grew || mapping.truncate(record.original_length)) && mapping.sync();
  if (!put_back) {
    report(name, "an interrupted write-back could not be rolled back: " + host::last_error() +
                     "; its journal is kept; run tilmor again");
    return false;
  }
  if (!remove_unprotected(journal_name)) report(journal, "cannot remove the journal: " + host::last_error());
  // TILMOR.TMP is never synced: after a power cut it may be empty or gone.
  report(name, std::string("an interrupted write-back was rolled back; the edit of that run may still be in its ") +
                   kTemporaryHeaderFile + "; run tilmor again");
  return false;
}

// The journal's names that stand in `names` (the directory's): its own
// first, then those with a random part, in the order of their names.
std::vector<std::string> journal_names(const JournalPaths& paths, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (is_journal_random_name(name, paths)) found.push_back(paths.directory + name);
  }
  std::sort(found.begin(), found.end());
  found.insert(found.begin(), paths.journal);
  return found;
}

}  // namespace

// What the recovery takes for granted, from the order of the write-back's
// steps (header/write_back.cc):
// - A temporary journal (.JNT) is from a run killed in step 3, before the
//   journal had its name: that run never reached step 5, so the region is
//   untouched and the file goes, once it is trusted as a journal would be.
// - A .JNL file is whole once step 3a is on the device, and step 5 starts
//   only after 3b; so a .JNL that is torn (cut short, or failing its
//   checksum) belongs to a run that never wrote the region, and goes too.
// - A whole journal means the run got past step 3 and may have died in step
//   5: the region may hold any mix of original and new bytes, and a file that
//   had to grow any length between the two, the reserved part NUL. Anything
//   else was changed by someone after that run, and is left alone.
// - A whole journal with the region all new is from a run that died in step
//   6 (or whose removal was lost with the power): the region may not be on
//   the device yet, so it is synced before the journal goes.
// - A rollback syncs the original before it removes the journal, as step 5
//   does before step 6, so a crash during recovery leaves the journal to the
//   next run.
// - A journal is at TILMOR-<inode>.JNL, or at TILMOR-<inode>-<random>.JNL
//   when a stranger's file held that name at step 3: both are looked at,
//   and only one made by someone who could have written the file is used.
bool recover(RunContext& context) {
  const char* name = context.file_name;
  // Worked out once for the run: the write-back's journal goes here too.
  context.journal = journal_paths(name, context.mapping);
  std::optional<host::Status> mapping = context.journal ? context.mapping.status() : std::nullopt;
  // Going on without looking would load a header that may be half written,
  // and back it up over the good backup.
  if (!mapping) {
    report(name, "cannot look for the journal of an interrupted write-back: " + host::last_error());
    return false;
  }
  const JournalPaths& paths = *context.journal;

  // Each is opened first; then the temporaries go (the one caught between
  // its two names is known by a file opened here).
  const std::vector<std::string> names = host::directory_names(paths.directory);
  std::vector<AtName> found;
  std::vector<host::FileId> ids;
  for (std::string& path : journal_names(paths, names)) {
    found.push_back(look_at(std::move(path)));
    std::optional<host::FileId> id = found.back().file ? found.back().file.id() : std::nullopt;
    if (id) ids.push_back(*id);
  }
  remove_temporaries(paths, names, *mapping, name, ids);

  for (AtName& at : found) {
    std::string bytes;
    Record record;
    switch (judge(at, context.mapping, *mapping, name, &bytes, &record)) {
      case Judged::kNothing:
        continue;
      case Judged::kTorn:
        remove_unprotected(at.path.c_str());
        continue;
      case Judged::kStopped:
        return false;
      case Judged::kWhole:
        return apply(context.mapping, at.path, name, record);
    }
  }
  return true;
}

namespace {

// settled_for_reading's look at one journal name: false after its line.
bool settled_at(const std::string& journal, const char* file_name, const std::optional<host::Status>& mapping) {
  switch (host::path_kind(journal.c_str())) {
    case host::PathKind::kAbsent:
    case host::PathKind::kOther:
      return true;
    case host::PathKind::kRegularFile:
      break;
    case host::PathKind::kUnknown:
      report(journal, "cannot look at the journal: " + host::last_error() + "; nothing printed");
      return false;
  }
  // What a stranger put there is never applied, whether this user may read
  // it or not: it cannot hold the header back.
  std::optional<host::Status> there = mapping ? host::status_of(journal.c_str()) : std::nullopt;
  if (there && !owner_could_write(*there, *mapping)) return true;
  TrustedRead read = mapping ? read_trusted(journal.c_str(), *mapping, file_name, kLargestJournal + 1)
                             : TrustedRead{TrustedRead::Refused::kCannotOpen, {}, host::last_error()};
  switch (read.refused) {
    case TrustedRead::Refused::kNo:
      break;
    // What a run would never apply cannot have touched the region: a link,
    // anything but a regular file, a file not to be trusted as a journal.
    case TrustedRead::Refused::kLink:
    case TrustedRead::Refused::kNotRegular:
    case TrustedRead::Refused::kDistrusted:
      return true;
    // One that cannot be read may be whole.
    case TrustedRead::Refused::kCannotOpen:
    case TrustedRead::Refused::kCannotRead:
      say_unreadable(journal, there, read.why, "nothing printed");
      return false;
  }
  Record record;
  switch (decode(read.bytes, &record)) {
    case Decoded::kTorn:
    case Decoded::kForeign:
      return true;
    case Decoded::kLater:
      // It may be a whole one: this tilmor cannot tell.
      report(journal, std::string("a journal of a later tilmor, at the name of the journal of ") + file_name +
                          "; nothing printed");
      return false;
    case Decoded::kWhole:
      break;
  }
  report(file_name, std::string("a write-back of it was interrupted (its journal is ") + journal +
                        "); a run of tilmor on it must recover it first; nothing printed");
  return false;
}

}  // namespace

bool settled_for_reading(const char* file_name, const host::File& mapping) {
  std::optional<JournalPaths> paths = journal_paths(file_name, mapping);
  if (!paths) {
    report(file_name, "cannot look for the journal of an interrupted write-back: " + host::last_error());
    return false;
  }
  const std::optional<host::Status> mapping_status = mapping.status();
  for (const std::string& journal : journal_names(*paths, host::directory_names(paths->directory))) {
    if (!settled_at(journal, file_name, mapping_status)) return false;
  }
  return true;
}

}  // namespace tilmor::journal
