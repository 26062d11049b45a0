// SPDX-License-Identifier: MIT
/* A fixed series of file changes in the current directory, for the test of
 * the power-cut models (tests/power_cut_test.cc): run under the fault
 * interposer, its log is what the models are built from. The directory
 * holds A, B and C when it starts. Exits 0 when every call worked, else the
 * number of the step that failed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char g_bytes[4096];

static const char* filled(char c, size_t n) {
  memset(g_bytes, c, n);
  return g_bytes;
}

int main(void) {
  int a = open("A", O_WRONLY | O_CLOEXEC);
  if (a < 0 || pwrite(a, filled('x', 1024), 1024, 0) != 1024 || fsync(a) != 0) return 1;
  /* Unsynced from here on: a longer write, then a cut to 100 bytes. */
  if (pwrite(a, filled('y', 2048), 2048, 0) != 2048 || ftruncate(a, 100) != 0) return 2;

  /* A file with no name, synced, then given one through /proc. */
  int t = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", t);
  if (t < 0 || write(t, filled('T', 600), 600) != 600 || fsync(t) != 0) return 3;
  if (linkat(AT_FDCWD, proc, AT_FDCWD, "T", AT_SYMLINK_FOLLOW) != 0) return 4;
  /* One that never gets a name. */
  int u = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (u < 0 || write(u, filled('U', 600), 600) != 600 || fsync(u) != 0) return 5;

  if (rename("B", "B2") != 0) return 6;
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) return 7;

  /* After the directory's last sync. */
  if (unlink("C") != 0) return 8;
  int d = open("D", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (d < 0 || write(d, filled('d', 1500), 1500) != 1500 || posix_fallocate(d, 0, 4096) != 0) return 9;
  if (link("A", "A2") != 0) return 10;
  return 0;
}
