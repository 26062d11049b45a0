// SPDX-License-Identifier: MIT
#include "tests/helpers/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "tests/helpers/harness.h"

namespace tilmor::testing {
namespace {

namespace fs = std::filesystem;

// Rebuilds a directory as a power cut would leave it. The constructor records the directory's
// regular files as the starting state; cut() copies that state, has replay() apply the log to the
// copy, then picks a set of names and works out each named file's bytes from its last sync plus,
// in the torn models, part of what followed. Files are assembled in the staging directory first
// and linked back under their names last, so the model must be built before the run and cut()
// called after it.
constexpr std::uint64_t kSector = 512;

// The log, read one record at a time.
class Reader {
 public:
  explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
  bool done() const { return at_ >= bytes_.size(); }
  bool line(std::string* out) {
    std::size_t end = bytes_.find('\n', at_);
    if (end == std::string::npos) return false;
    *out = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  // Takes `count` raw bytes, which may hold newlines themselves, and the newline that must follow
  // them. `at_` never passes the end, so the subtraction cannot wrap; on failure it stays where it
  // was.
  bool bytes(std::size_t count, std::string* out) {
    if (bytes_.size() - at_ < count + 1 || bytes_[at_ + count] != '\n') return false;
    *out = bytes_.substr(at_, count);
    at_ += count + 1;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// `bytes` written at `at`, the file grown with NUL bytes to reach it.
void put(std::string* file, std::uint64_t at, std::string_view bytes) {
  std::size_t start = static_cast<std::size_t>(at);
  // Only ever grows: 4 bytes written at 20 into a 10-byte file make it 24 bytes, with NUL in 10 to
  // 19, while a write inside the file leaves its tail alone.
  if (file->size() < start + bytes.size()) file->resize(start + bytes.size(), '\0');
  file->replace(start, bytes.size(), bytes);
}

// lstat, so a symbolic link that leads to the file does not match; only a real name of the inode
// does.
bool same_file(const fs::path& path, std::uint64_t device, std::uint64_t inode) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

// Truncates in place rather than replacing the file, so a `path` already linked to an inode keeps
// it. A short write counts as a failure.
bool rewrite(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

const char* power_cut_name(PowerCut cut) {
  switch (cut) {
    case PowerCut::kUnsyncedLost:
      return "unsynced_lost";
    case PowerCut::kUnsyncedTorn:
      return "unsynced_torn";
    case PowerCut::kNamesKeptDataLost:
      return "names_kept_data_lost";
    case PowerCut::kNamesKeptDataTorn:
      return "names_kept_data_torn";
  }
  return "?";
}

DiskModel::DiskModel(const fs::path& dir, const fs::path& staging) : dir_(fs::canonical(dir)), staging_(staging) {
  for (const auto& entry : fs::directory_iterator(dir_)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Generation 0 is also what a lookup in the empty `generation` map gives, so the log's first
    // mention of this inode finds this file. Two hard links share one key.
    Key key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
    std::string bytes = read_file(entry.path());
    start_.files[key] = File{bytes, bytes, {}};
    start_.names[entry.path().filename().string()] = key;
  }
  start_.synced_names = start_.names;
}

std::string DiskModel::replay(const fs::path& log, State* state) const {
  Reader in(read_file(log));
  // The name of `path` in the directory, or empty when it is elsewhere.
  auto name_in_dir = [this](const std::string& path) {
    // Purely lexical: a logged path matches only if it is absolute and spelled through the
    // canonical directory. A trailing slash leaves no file name, hence the second step.
    fs::path normal = fs::path(path).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.parent_path() == dir_ ? normal.filename().string() : std::string();
  };
  auto latest = [state](std::uint64_t device, std::uint64_t inode) {
    return Key{device, inode, state->generation[{device, inode}]};
  };
  auto fresh = [state](std::uint64_t device, std::uint64_t inode) {
    // The inode number of a file that is gone, given to a new one.
    unsigned& generation = state->generation[{device, inode}];
    // With inode 7 already followed as generation 0, the new file becomes generation 1. The old
    // entry stays in `files`, because `synced_names` may still bring it back.
    if (state->files.count(Key{device, inode, generation}) != 0) ++generation;
    Key key{device, inode, generation};
    state->files[key] = File{};
    return key;
  };
  std::string line;
  while (!in.done()) {
    if (!in.line(&line)) return "a cut-off record at the end of " + log.string();
    std::istringstream fields(line);
    std::string what;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    fields >> what;
    if (what == "create" || what == "link" || what == "tmpfile" || what == "size" || what == "write" ||
        what == "sync") {
      fields >> device >> inode;
    }
    std::string path;
    std::string other;
    if (what == "create" || what == "link") {
      if (!in.line(&path)) return "no path after: " + line;
      std::string name = name_in_dir(path);
      if (name.empty()) continue;
      Key key = latest(device, inode);
      auto named = state->names.find(name);
      // A create that finds the name already on this very file is an open of an existing one, and
      // must not empty it.
      bool known = named != state->names.end() && named->second == key;
      if (!known && (what == "create" || state->files.count(key) == 0)) key = fresh(device, inode);
      state->names[name] = key;
    } else if (what == "tmpfile") {
      // Followed before it has a name, so that its writes are on record if a later link gives it
      // one.
      fresh(device, inode);
    } else if (what == "rename") {
      if (!in.line(&path) || !in.line(&other)) return "no paths after: " + line;
      std::string from = name_in_dir(path);
      std::string to = name_in_dir(other);
      auto moved = from.empty() ? state->names.end() : state->names.find(from);
      if (!to.empty()) state->names.erase(to);
      if (moved != state->names.end()) {
        Key key = moved->second;
        state->names.erase(moved);
        if (!to.empty()) state->names[to] = key;
      }
    } else if (what == "unlink") {
      if (!in.line(&path)) return "no path after: " + line;
      std::string name = name_in_dir(path);
      if (!name.empty()) state->names.erase(name);
    } else if (what == "dirsync") {
      if (!in.line(&path)) return "no path after: " + line;
      if (fs::path(path).lexically_normal() == dir_) state->synced_names = state->names;
    } else if (what == "size" || what == "write" || what == "sync") {
      std::uint64_t at = 0;
      std::size_t length = 0;
      std::string bytes;
      if (what == "size") fields >> at;
      if (what == "write") fields >> at >> length;
      if (!fields) return "a malformed record: " + line;
      // The data is read even for a file that is not followed; otherwise the next pass would take
      // it for a record.
      if (what == "write" && !in.bytes(length, &bytes)) return "a write cut short: " + line;
      // A file the model does not follow: outside the directory, or
      // standard output.
      auto file = state->files.find(latest(device, inode));
      if (file == state->files.end()) continue;
      File& f = file->second;
      if (what == "sync") {
        // From here `since_sync` holds just what came after `synced`, which cut() relies on to
        // replay it on top.
        f.synced = f.now;
        f.since_sync.clear();
      } else if (what == "size") {
        f.now.resize(static_cast<std::size_t>(at), '\0');
        f.since_sync.push_back({false, at, {}});
      } else {
        put(&f.now, at, bytes);
        f.since_sync.push_back({true, at, bytes});
      }
    } else {
      return "an unknown record: " + line;
    }
  }
  return {};
}

std::string DiskModel::cut(const fs::path& log, PowerCut cut) const {
  State state = start_;
  std::string problem = replay(log, &state);
  if (!problem.empty()) return problem;
  const bool names_kept = cut == PowerCut::kNamesKeptDataLost || cut == PowerCut::kNamesKeptDataTorn;
  const bool torn = cut == PowerCut::kUnsyncedTorn || cut == PowerCut::kNamesKeptDataTorn;
  const std::map<std::string, Key>& names = names_kept ? state.names : state.synced_names;

  // Each file that keeps a name, put together under `staging_`: as itself
  // when it is still there, so that it keeps its inode.
  std::error_code error;
  fs::remove_all(staging_, error);
  fs::create_directories(staging_);
  std::map<Key, fs::path> staged;
  for (const auto& [name, key] : names) {
    if (staged.count(key) != 0) continue;
    fs::path to = staging_ / std::to_string(staged.size());
    const auto& [device, inode, generation] = key;
    // An older generation means that the inode number has since gone to another file, whose inode
    // must not be taken for this one.
    if (generation == state.generation[{device, inode}]) {
      for (const auto& entry : fs::directory_iterator(dir_)) {
        // A second link to the inode, which rewrite() then fills and which outlives the emptying
        // of the directory below.
        if (same_file(entry.path(), device, inode) && ::link(entry.path().c_str(), to.c_str()) == 0) break;
      }
    }
    const File& file = state.files.at(key);
    std::string bytes = file.synced;
    for (const Change& change : file.since_sync) {
      if (!torn) break;
      if (!change.is_write) {
        bytes.resize(static_cast<std::size_t>(change.at), '\0');
        continue;
      }
      // A write of 3000 bytes at 100 ends at (100 + 1500) / 512 * 512 = 1536, so its first 1436
      // bytes are kept. One of 1000 bytes at 0 gives 0 and leaves nothing.
      std::uint64_t end = (change.at + change.bytes.size() / 2) / kSector * kSector;
      if (end > change.at) put(&bytes, change.at, std::string_view(change.bytes).substr(0, end - change.at));
    }
    if (!rewrite(to, bytes)) return "cannot write " + to.string();
    staged[key] = to;
  }
  // Only once every file is staged, since the directory's own names may be the last ones holding
  // an inode.
  for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  for (const auto& [name, key] : names) {
    // Names that share a key link to the same staged file, so hard links come back as hard links.
    if (::link(staged[key].c_str(), (dir_ / name).c_str()) != 0) return "cannot link " + (dir_ / name).string();
  }
  fs::remove_all(staging_);
  return {};
}

}  // namespace tilmor::testing
