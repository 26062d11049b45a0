// SPDX-License-Identifier: MIT
/* Times programs in turn, run by run, for bench/whole_run.sh: on a machine
 * whose load drifts, only runs made side by side compare fairly.
 *
 *   tilmor_pair_timer RUNS INPUT -- [NAME=VALUE...] PROGRAM ARG... [-- ...]...
 *
 * Each round runs every program once, the order turned by one place from
 * one round to the next, each started directly (no shell) with INPUT as its
 * standard input, its standard output thrown away, and the NAME=VALUE words
 * before it added to its environment; two rounds of warm-up go first. It
 * prints one line per round: each program's time in nanoseconds, in the
 * order they were given. Exits 1 when a run fails. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { kMaxPrograms = 32, kWarmUp = 2 };

struct Program {
  char** assignments; /* NAME=VALUE words, up to `argv` */
  char** argv;
};

/* Puts a program's assignments into the environment, or takes them out. */
static void set_assignments(const struct Program* program, int on) {
  for (char** a = program->assignments; a != program->argv; ++a) {
    /* main() made each of these a word with an '=' in it. NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker) */
    char* equals = strchr(*a, '=');
    *equals = '\0';
    if (on) {
      setenv(*a, equals + 1, 1);
    } else {
      unsetenv(*a);
    }
    *equals = '=';
  }
}

/* One run of `program`, in nanoseconds, or a negative number when it fails. */
static double run_once(const struct Program* program, const char* input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  set_assignments(program, 1);
  struct timespec start;
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  int status = 0;
  /* main() saw to it that each program has a name. NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker) */
  int err = posix_spawn(&pid, program->argv[0], &actions, NULL, program->argv, environ);
  if (err == 0 && waitpid(pid, &status, 0) != pid) err = 1;
  clock_gettime(CLOCK_MONOTONIC, &end);
  set_assignments(program, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: tilmor_pair_timer RUNS INPUT -- [NAME=VALUE...] PROGRAM ARG... [-- ...]...\n");
    return 2;
  }
  const size_t runs = strtoul(argv[1], NULL, 10);
  const char* input = argv[2];
  struct Program programs[kMaxPrograms];
  size_t count = 0;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL;
    if (count == kMaxPrograms) return 2;
    struct Program* program = &programs[count++];
    program->assignments = &argv[i + 1];
    program->argv = program->assignments;
    while (*program->argv != NULL && strcmp(*program->argv, "--") != 0 && strchr(*program->argv, '=') != NULL) {
      ++program->argv;
    }
    if (*program->argv == NULL || strcmp(*program->argv, "--") == 0) return 2;
  }
  if (runs == 0) return 2;

  double times[kMaxPrograms];
  for (size_t round = 0; round < kWarmUp + runs; ++round) {
    for (size_t k = 0; k < count; ++k) {
      size_t p = (round + k) % count;
      times[p] = run_once(&programs[p], input);
      if (times[p] < 0) {
        fprintf(stderr, "tilmor_pair_timer: a run of %s failed\n", programs[p].argv[0]);
        return 1;
      }
    }
    if (round < kWarmUp) continue;
    for (size_t p = 0; p < count; ++p) printf(p + 1 < count ? "%.0f " : "%.0f\n", times[p]);
  }
  return 0;
}
