// SPDX-License-Identifier: MIT
/* An editor for bench/whole_run.sh, one program with no shell in front of
 * it, so that every timed run makes the same edit for tilmor and the floor:
 *
 *   EDITOR=tilmor_alternate_editor TILMOR_BENCH_EDIT_A=a TILMOR_BENCH_EDIT_B=b
 *
 * It writes file a over the file it is given, or file b when that file
 * already holds a's bytes, so that each run has something to write back.
 * With neither variable set it changes nothing. Exits 1 on any failure. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kLargest = 1 << 17 };

static char current[kLargest];
static char edit_a[kLargest];
static char edit_b[kLargest];

/* The whole file into `buffer`, or -1. */
static long slurp(const char* path, char* buffer) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long size = 0;
  ssize_t n;
  while (size < kLargest && (n = read(fd, buffer + size, (size_t)(kLargest - size))) > 0) size += n;
  close(fd);
  return size < kLargest ? size : -1;
}

int main(int argc, char** argv) {
  const char* a = getenv("TILMOR_BENCH_EDIT_A");
  const char* b = getenv("TILMOR_BENCH_EDIT_B");
  if (argc != 2) return 1;
  if (a == NULL || b == NULL) return 0;
  long size_a = slurp(a, edit_a);
  long size_b = slurp(b, edit_b);
  long size = slurp(argv[1], current);
  if (size_a < 0 || size_b < 0 || size < 0) return 1;
  int holds_a = size == size_a && memcmp(current, edit_a, (size_t)size) == 0;
  const char* edit = holds_a ? edit_b : edit_a;
  size_t count = (size_t)(holds_a ? size_b : size_a);
  int fd = open(argv[1], O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return 1;
  int ok = write(fd, edit, count) == (ssize_t)count;
  return close(fd) == 0 && ok ? 0 : 1;
}
