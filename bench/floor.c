// SPDX-License-Identifier: MIT
/* The honest floor of a confirmed tilmor edit: the work no implementation of
 * it can leave out, and nothing else, so that bench/whole_run.sh can show
 * how far a whole run of tilmor is from it.
 *
 *   tilmor_floor [--journal] [--utf8] FILE
 *
 * It opens FILE and locks it (flock), looks for the journal an interrupted
 * run would have left (the realpath of FILE, then an lstat of the journal's
 * name in that directory), reads the header region as tilmor does (up to
 * 65,278 bytes, the index offset N after "OFFSET INDEX: "), locks the
 * current directory (flock), writes TILMOR.TMP in DOS text form, stages the
 * new backup beside FILE (with no name, O_TMPFILE, written and synced, held
 * open) once it has looked at what stands at the backup's name (an lstat,
 * and an old backup read through to see that it is one: no NUL byte, CR
 * before every LF), asks the question and reads the answer, starts $EDITOR
 * on TILMOR.TMP the way tilmor does (directly, found on PATH, when the
 * command holds no shell metacharacter; else through sh -c), reads
 * TILMOR.TMP back, turns CR LF into LF, checks that FILE is as it was loaded
 * (an fstat for its length, a stat of its name for its identity, a re-read
 * of its first min(L, N) bytes) and, when the region differs from the
 * file's, looks at the backup's name once more, names the staged backup
 * (linkat, under a random name from getrandom, never the clock) and renames
 * it over the backup's name, syncs the directory, writes the N bytes at
 * offset 0 and syncs the file. A run that writes nothing leaves the old
 * backup as it was.
 *
 * Each of these is a promise of tilmor's that no implementation can keep
 * with less: the lock on FILE keeps a second run off the same file, the one
 * on the directory keeps it off TILMOR.TMP; without the lookup a run after a
 * crash would load a half-written header; without the check a change made
 * by another program while the editor ran would be silently undone.
 *
 * A confirmed edit also keeps these, each done here at its least:
 * - standard descriptors 0, 1 and 2 looked at before any file is opened
 *   (fcntl F_GETFD each), so that no file of ours takes the place of one;
 * - every file it makes no wider than FILE: created with FILE's mode & 0644,
 *   | 0600, without group bits, then (an fstat of the new file) group read
 *   added by fchmod only when its group is FILE's, less the umask (asked
 *   once); FILE's own mode is the fstat taken at the open;
 * - the look for the journal also looks in its directory for a temporary
 *   journal a run killed before naming it left (TILMOR-<inode>-*.JNT), which
 *   must be trusted or removed before the region is loaded, and in the same
 *   pass for a backup's scratch copy (.tilmor-<device>-<inode>*.tmp) that
 *   such a run left;
 * - TILMOR.TMP read back through a descriptor opened without following a
 *   link and without blocking, and only when that descriptor shows a
 *   regular file with one name, owned by whoever made TILMOR.TMP.
 *
 * --journal adds the rollback journal's work to a write: the journal made
 * with no name (O_TMPFILE) in FILE's directory, as private as FILE, written,
 * synced, named by linkat through /proc/self/fd (which never replaces a
 * name) before the backup is put in place, so that the one directory sync
 * after the backup's rename puts both names on the disk, and its removal
 * once the region is synced.
 *
 * --utf8 is for a run under a UTF-8 locale, where tilmor hands the user's
 * own editor TILMOR.TMP in UTF-8: the floor writes TILMOR.TMP in UTF-8 (the
 * backup stays code page 850) and turns the text it reads back into code
 * page 850 before anything else, each way through a table of code page
 * 850's upper half. Only the bytes converted both ways are counted: how a
 * program learns that the locale is UTF-8 is left to it, so the floor is
 * told.
 *
 * Written in C so that it pays no C++ runtime at start-up. Exits 0 once the
 * region is written (or needed no write), 1 on any failure. */
/* realpath, flock and O_TMPFILE, beside POSIX 2008. */
#define _GNU_SOURCE
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { kLongFileLoad = 65278, kLargestOffset = 60000, kSmallestEdit = 100 };

static char loaded[kLongFileLoad + 1];
static char exported[2 * kLongFileLoad];
static char region[kLargestOffset + 1];
static char journal[2 * kLargestOffset];
static char reread[kLargestOffset];
/* TILMOR.TMP in UTF-8: at most three bytes for each byte of its code page
 * 850 form. */
static char exported_utf8[3 * 2 * kLongFileLoad];
static char read_back[3 * kLargestOffset + 1];

/* The character of each code page 850 byte from 0x80 up. */
static const unsigned short kCp850Upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

/* The UTF-8 form of `count` code page 850 bytes, into `out`; its length. */
static size_t cp850_to_utf8(const char* in, size_t count, char* out) {
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned char byte = (unsigned char)in[i];
    if (byte < 0x80) {
      out[size++] = (char)byte;
      continue;
    }
    unsigned c = kCp850Upper[byte - 0x80];
    if (c < 0x800) {
      out[size++] = (char)(0xC0 | (c >> 6));
    } else {
      out[size++] = (char)(0xE0 | (c >> 12));
      out[size++] = (char)(0x80 | ((c >> 6) & 0x3F));
    }
    out[size++] = (char)(0x80 | (c & 0x3F));
  }
  return size;
}

/* The code page 850 form of `count` bytes of UTF-8, in place (it is never
 * longer); its length. A character code page 850 lacks, or a byte that
 * starts none, becomes '?'. */
static size_t utf8_to_cp850(char* text, size_t count) {
  static unsigned char back[0x2600];
  for (unsigned b = 0; b < 128; ++b) back[kCp850Upper[b]] = (unsigned char)(0x80 + b);
  size_t size = 0;
  size_t i = 0;
  while (i < count) {
    unsigned char lead = (unsigned char)text[i];
    if (lead < 0x80) {
      text[size++] = (char)lead;
      ++i;
      continue;
    }
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    unsigned c = length == 1 ? 0 : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = i + k < count ? (unsigned char)text[i + k] : 0;
      if ((next & 0xC0) != 0x80) {
        c = 0;
        length = k;
        break;
      }
      c = (c << 6) | (next & 0x3Fu);
    }
    unsigned char byte = c != 0 && c < sizeof back && back[c] != 0 ? back[c] : (unsigned char)'?';
    text[size++] = (char)byte;
    i += length;
  }
  return size;
}

static int fail(const char* what) {
  fprintf(stderr, "tilmor_floor: %s: %s\n", what, strerror(errno));
  return 1;
}

static int write_all(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    count -= (size_t)n;
  }
  return 1;
}

static int sync_directory(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

/* Files made no wider than the mapping file: the mode they are created
 * with, and group read to add once their group is known to be its. */
static mode_t g_create_mode = 0600;
static mode_t g_group_read = 0;
static gid_t g_group = 0;

static void set_privacy(const struct stat* like) {
  mode_t wanted = (like->st_mode & 0644) | 0600;
  g_create_mode = wanted & ~(mode_t)0070;
  mode_t mask = umask(0);
  umask(mask);
  g_group_read = wanted & 0040 & ~mask;
  g_group = like->st_gid;
}

/* The new file `fd` made as private as the mapping file: owner read and
 * write whatever the umask, group read when its group is the file's. `st`
 * is what the new file was. */
static int finish_privacy(int fd, struct stat* st_out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (st_out != NULL) *st_out = st;
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode | S_IRUSR | S_IWUSR;
  if (g_group_read != 0 && st.st_gid == g_group) wanted |= g_group_read;
  return wanted == mode || fchmod(fd, wanted) == 0;
}

/* A new file, never through a link, as private as the mapping file. */
static int create_private(const char* path, int access, struct stat* st) {
  int fd = open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, g_create_mode);
  if (fd >= 0 && !finish_privacy(fd, st)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Whether what stands at `name` may be replaced by a backup: nothing, a
 * link, a second name, or a file some tilmor could have made as one (at most
 * 120,000 bytes, no NUL byte, CR before every LF). */
static int replaceable(const char* name) {
  struct stat st;
  if (lstat(name, &st) != 0) return errno == ENOENT;
  if (S_ISLNK(st.st_mode)) return 1;
  if (!S_ISREG(st.st_mode)) return 0;
  if (st.st_nlink > 1) return 1;
  if (st.st_size > 120000) return 0;
  int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  static char bytes[120001];
  ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  if (got < 0) return 0;
  for (ssize_t i = 0; i < got; ++i) {
    if (bytes[i] == '\0' || (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))) return 0;
  }
  return 1;
}

/* The new backup, staged: made with no name in `dir`, as private as the
 * mapping file, written and synced, and held open; -1 when it cannot be. */
static int stage_backup(const char* dir, const char* data, size_t count) {
  int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, g_create_mode);
  if (fd < 0 || !finish_privacy(fd, NULL)) return -1;
  if (!write_all(fd, data, count) || fsync(fd) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* The staged backup `fd` put at `to` in `dir`: named under a random name of
 * its own (linkat never replaces a name), then renamed over `to`. Not yet on
 * the disk until `dir` is synced. */
static int place_backup(int fd, const char* to, const char* dir) {
  unsigned long long random;
  if (getrandom(&random, sizeof random, 0) != (ssize_t)sizeof random) return 0;
  char scratch[PATH_MAX + 64];
  snprintf(scratch, sizeof scratch, "%s/.floor-%016llx.tmp", dir, random);
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int ok = linkat(AT_FDCWD, self, AT_FDCWD, scratch, AT_SYMLINK_FOLLOW) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(scratch, to) == 0;
}

/* The journal under `to` in `dir`: made with no name, as private as the
 * mapping file, synced, then named (linkat never replaces a name); its name
 * is on the disk once the directory is synced. */
static int journal_named(const char* to, const char* dir, const char* data, size_t count) {
  int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, g_create_mode);
  if (fd < 0 || !finish_privacy(fd, NULL)) return 0;
  int ok = write_all(fd, data, count) && fsync(fd) == 0;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ok = ok && linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0;
  return close(fd) == 0 && ok;
}

/* True when `directory` holds a temporary journal of the file with inode
 * `inode` (TILMOR-<inode>-*.JNT), which a run killed before naming its
 * journal left, or a backup's scratch copy of that file
 * (.tilmor-<device>-<inode>*.tmp); or when the directory cannot be read. */
static int temporary_journal_there(const char* directory, unsigned long device, unsigned long inode) {
  char prefix[64];
  int prefix_length = snprintf(prefix, sizeof prefix, "TILMOR-%lX-", inode);
  char scratch[64];
  int scratch_length = snprintf(scratch, sizeof scratch, ".tilmor-%lx-%lx", device, inode);
  DIR* dir = opendir(directory);
  if (dir == NULL) return 1;
  int found = 0;
  const struct dirent* entry;
  while (!found && (entry = readdir(dir)) != NULL) {
    size_t length = strlen(entry->d_name);
    found = (strncmp(entry->d_name, prefix, (size_t)prefix_length) == 0 && length > 4 &&
             strcmp(entry->d_name + length - 4, ".JNT") == 0) ||
            (strncmp(entry->d_name, scratch, (size_t)scratch_length) == 0 && length > 4 &&
             strcmp(entry->d_name + length - 4, ".tmp") == 0);
  }
  closedir(dir);
  return found;
}

/* The same test as the shell's special characters that git uses: with none,
 * the command is one program name. */
static int needs_shell(const char* command) { return strpbrk(command, "|&;<>()$`\\\"' \t\n*?[#~=%") != NULL; }

static int run_editor(const char* file) {
  const char* editor = getenv("VISUAL");
  if (editor == NULL || *editor == '\0') editor = getenv("EDITOR");
  if (editor == NULL || *editor == '\0') editor = "vi";
  pid_t pid;
  int err;
  if (needs_shell(editor)) {
    char script[4096];
    if ((size_t)snprintf(script, sizeof script, "%s \"$@\"", editor) >= sizeof script) return 0;
    char* argv[] = {"sh", "-c", script, (char*)editor, (char*)file, NULL};
    err = posix_spawn(&pid, "/bin/sh", NULL, NULL, argv, environ);
  } else {
    char* argv[] = {(char*)editor, (char*)file, NULL};
    err = posix_spawnp(&pid, editor, NULL, NULL, argv, environ);
  }
  if (err != 0) return 0;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  int with_journal = 0;
  int utf8 = 0;
  int at = 1;
  for (; at < argc - 1; ++at) {
    if (strcmp(argv[at], "--journal") == 0) {
      with_journal = 1;
    } else if (strcmp(argv[at], "--utf8") == 0) {
      utf8 = 1;
    } else {
      break;
    }
  }
  if (at != argc - 1) {
    fprintf(stderr, "usage: tilmor_floor [--journal] [--utf8] FILE\n");
    return 2;
  }
  const char* name = argv[at];
  /* The standard descriptors, before any file is opened: a closed one would
   * be taken by the next file opened. */
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) return fail("a standard descriptor is closed");
  }
  char dir_buffer[4096];
  snprintf(dir_buffer, sizeof dir_buffer, "%s", name);
  const char* dir = dirname(dir_buffer);

  /* The file, held against other runs, and the journal looked for. */
  int mapping = open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (mapping < 0) return fail(name);
  struct stat st;
  if (fstat(mapping, &st) != 0) return fail(name);
  if (flock(mapping, LOCK_EX | LOCK_NB) != 0) return fail(name);
  set_privacy(&st);
  char real[PATH_MAX];
  if (realpath(name, real) == NULL) return fail(name);
  const char* real_dir = dirname(real);
  char journal_name[PATH_MAX + 32];
  snprintf(journal_name, sizeof journal_name, "%s/TILMOR-%lX.JNL", real_dir, (unsigned long)st.st_ino);
  struct stat journal_st;
  if (lstat(journal_name, &journal_st) == 0 || errno != ENOENT) return fail("a journal is there");
  if (temporary_journal_there(real_dir, (unsigned long)st.st_dev, (unsigned long)st.st_ino)) {
    return fail("a temporary journal is there");
  }

  /* The header region. */
  const size_t file_length = (size_t)st.st_size;
  size_t length = file_length < kLongFileLoad ? file_length : kLongFileLoad;
  if (read(mapping, loaded, length) != (ssize_t)length) return fail(name);
  loaded[length] = '\0';
  const char* marker = strstr(loaded, "OFFSET INDEX: ");
  if (marker == NULL) return fail("no index offset");
  size_t n = strtoul(marker + 14, NULL, 10);
  if (n < 4000 || n > kLargestOffset) return fail("bad index offset");
  loaded[n] = '\0';

  /* The current directory, held against other runs, then TILMOR.TMP in DOS
   * text form, and the backup. */
  int held = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0) return fail(".");
  size_t size = 0;
  for (const char* c = loaded; *c != '\0'; ++c) {
    if (*c == '\n') exported[size++] = '\r';
    exported[size++] = *c;
  }
  unlink("TILMOR.TMP");
  /* The read-back takes only a file of the owner this one has. */
  struct stat made;
  int temporary = create_private("TILMOR.TMP", O_RDWR, &made);
  if (temporary < 0) return fail("TILMOR.TMP");
  const char* handed = exported;
  size_t handed_size = size;
  if (utf8) {
    handed = exported_utf8;
    handed_size = cp850_to_utf8(exported, size, exported_utf8);
  }
  if (!write_all(temporary, handed, handed_size) || close(temporary) != 0) return fail("TILMOR.TMP");
  char backup[4096];
  snprintf(backup, sizeof backup, "%s", name);
  char* dot = strchr(strrchr(backup, '/') != NULL ? strrchr(backup, '/') : backup, '.');
  if (dot == NULL || strlen(dot) < 3) return fail("no backup name");
  dot[1] = 'T';
  dot[2] = 'E';
  if (!replaceable(backup)) return fail(backup);
  int staged = stage_backup(dir, exported, size);
  if (staged < 0) return fail(backup);

  /* The editor and the answer. */
  if (!run_editor("TILMOR.TMP")) return fail("editor");
  static const char question[] = "Appliquer les modifications ? (o/n) ";
  char answer;
  if (!write_all(1, question, sizeof question - 1) || read(0, &answer, 1) != 1 || answer != 'o') {
    return fail("no answer o");
  }

  /* TILMOR.TMP back, its line ends undone, and the region. */
  /* Only while it is still the file this run made, as its descriptor says:
   * someone who can write the directory may have put anything there. */
  temporary = open("TILMOR.TMP", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (temporary < 0 || fstat(temporary, &st) != 0) return fail("TILMOR.TMP");
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != made.st_uid) return fail("not our TILMOR.TMP");
  if ((size_t)st.st_size > (utf8 ? 3 : 1) * n) return fail("bad size");
  size = (size_t)st.st_size;
  if (read(temporary, read_back, size) != (ssize_t)size) return fail("TILMOR.TMP");
  close(temporary);
  if (utf8) size = utf8_to_cp850(read_back, size);
  if (size <= kSmallestEdit || size > n) return fail("bad size");
  memset(region, 0, sizeof region);
  memcpy(region, read_back, size);
  char* out = region;
  const char* in = region;
  for (; *in != '\0'; ++in) {
    if (in[0] == '\r' && in[1] == '\n') ++in;
    *out++ = *in;
  }
  memset(out, 0, (size_t)(in - out));
  region[n - 3] = '\r';
  region[n - 2] = '\n';
  region[n - 1] = '\x1A';
  /* FILE as it was loaded: the same length, the same file at its name, the
   * same first bytes. */
  struct stat now;
  struct stat named;
  size_t kept = file_length < n ? file_length : n;
  if (fstat(mapping, &now) != 0 || stat(name, &named) != 0 || now.st_dev != named.st_dev ||
      now.st_ino != named.st_ino || (size_t)now.st_size != file_length ||
      pread(mapping, reread, kept, 0) != (ssize_t)kept || memcmp(reread, loaded, kept) != 0) {
    return fail("changed while it was being edited");
  }
  /* Nothing to write when the file holds the region already: the staged
   * backup goes, and the old one stays. */
  if (file_length >= n && memcmp(region, loaded, n) == 0) {
    close(staged);
    return close(mapping) == 0 ? 0 : fail(name);
  }

  if (with_journal) {
    memcpy(journal, loaded, kept);
    memcpy(journal + kept, region, n);
    if (!journal_named(journal_name, real_dir, journal, kept + n)) return fail("journal");
  }
  /* The backup in place, and one sync of the directory for both names (the
   * bench's backup is beside the journal). */
  if (!replaceable(backup) || !place_backup(staged, backup, dir) || !sync_directory(dir)) return fail(backup);
  if (pwrite(mapping, region, n, 0) != (ssize_t)n || fsync(mapping) != 0) return fail(name);
  if (with_journal && unlink(journal_name) != 0) return fail("journal");
  static const char modified[] = "Fichier correctement modifie.\n";
  write_all(1, modified, sizeof modified - 1);
  return close(mapping) == 0 ? 0 : fail(name);
}
