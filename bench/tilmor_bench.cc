// SPDX-License-Identifier: MIT
// What the program's two inner costs come to: the CR LF to LF pass over an
// edited header, beside the tail-moving method it replaced and a plain
// two-pointer pass, the least such a pass can do; and the header load, on a
// small mapping file and on a huge one with the same header.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/run_context.h"
#include "header/load.h"
#include "support/host.h"
#include "support/replace_all.h"
#include "tail_moving_replace_all.h"

namespace tilmor::bench {
namespace {

// The largest header region, filled two ways: with nothing but line ends
// (the worst case for moving tails) and with no line end at all.
constexpr std::size_t kTextBytes = 60000;

std::string crlf_pairs() {
  std::string text;
  for (std::size_t i = 0; i < kTextBytes / 2; ++i) text += "\r\n";
  return text;
}

std::string letters() { return std::string(kTextBytes, 'A'); }

using ReplaceAll = char* (*)(char*, const char*, const char*);

// The least a CR LF to LF pass can do: one look and one write per byte, for
// that one pattern alone, leaving the same bytes as replace_all (NUL from the
// new end up to the old one). The yardstick for replace_all's speed.
char* two_pointer_crlf_to_lf(char* text, const char*, const char*) {
  char* out = text;
  const char* in = text;
  while (*in != '\0') {
    if (in[0] == '\r' && in[1] == '\n') ++in;
    *out++ = *in++;
  }
  std::memset(out, 0, static_cast<std::size_t>(in - out) + 1);
  return text;
}

// Each iteration starts from a fresh copy of the text, since the pass
// changes it in place; the copy is timed too and is the same for both.
void run_replace_all(benchmark::State& state, ReplaceAll replace, const std::string& text) {
  std::vector<char> buffer(text.size() + 1);
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    benchmark::DoNotOptimize(replace(buffer.data(), "\r\n", "\n"));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ReplaceAll_CrLfPairs(benchmark::State& state) { run_replace_all(state, replace_all, crlf_pairs()); }
void BM_TailMoving_CrLfPairs(benchmark::State& state) { run_replace_all(state, tail_moving_replace_all, crlf_pairs()); }
void BM_TwoPointer_CrLfPairs(benchmark::State& state) { run_replace_all(state, two_pointer_crlf_to_lf, crlf_pairs()); }
void BM_ReplaceAll_Letters(benchmark::State& state) { run_replace_all(state, replace_all, letters()); }
void BM_TailMoving_Letters(benchmark::State& state) { run_replace_all(state, tail_moving_replace_all, letters()); }
void BM_TwoPointer_Letters(benchmark::State& state) { run_replace_all(state, two_pointer_crlf_to_lf, letters()); }

BENCHMARK(BM_ReplaceAll_CrLfPairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailMoving_CrLfPairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoPointer_CrLfPairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceAll_Letters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailMoving_Letters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoPointer_Letters)->Unit(benchmark::kMicrosecond);

// Two mapping files with one header: 64 KiB, and 1 GiB of which all but the
// header is a hole, so the machine needs no gigabyte of disk for it.
class MappingFiles {
 public:
  MappingFiles() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tilmor-bench-XXXXXX";
    if (::mkdtemp(dir_.data()) == nullptr) {
      dir_.clear();
      return;
    }
    small_ = dir_ + "/SMALL.MAP";
    huge_ = dir_ + "/HUGE.MAP";
    ok_ = make(small_, 64ull << 10) && make(huge_, 1ull << 30);
  }
  ~MappingFiles() {
    if (dir_.empty()) return;
    ::unlink(small_.c_str());
    ::unlink(huge_.c_str());
    ::rmdir(dir_.c_str());
  }
  MappingFiles(const MappingFiles&) = delete;
  MappingFiles& operator=(const MappingFiles&) = delete;

  bool ok() const { return ok_; }
  const std::string& small() const { return small_; }
  const std::string& huge() const { return huge_; }

 private:
  static bool make(const std::string& path, unsigned long long size) {
    constexpr unsigned kOffset = 8192;
    std::string region = "CARTE DE MESURE\nOFFSET INDEX: " + std::to_string(kOffset) + "\n";
    for (int i = 0; i < 40; ++i) region += "Ligne " + std::to_string(i) + " du cartouche de mesure.\n";
    region.resize(kOffset, '\0');
    region[kOffset - 3] = '\r';
    region[kOffset - 2] = '\n';
    region[kOffset - 1] = '\x1A';
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(region.data(), 1, region.size(), file) == region.size();
    ok = std::fclose(file) == 0 && ok;
    return ok && ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
  }

  std::string dir_;
  std::string small_;
  std::string huge_;
  bool ok_ = false;
};

MappingFiles& mapping_files() {
  static MappingFiles files;
  return files;
}

void run_load(benchmark::State& state, const std::string& path) {
  if (!mapping_files().ok()) {
    state.SkipWithError("cannot make the mapping files");
    return;
  }
  RunContext context;
  context.file_name = path.c_str();
  context.mapping = host::open_read_write(path.c_str());
  context.buffer = host::Block(kHeaderBufferSize);
  if (!context.mapping || !context.buffer) {
    state.SkipWithError("cannot open the mapping file");
    return;
  }
  for (auto _ : state) {
    if (!context.mapping.rewind() || !load_header(context)) {
      state.SkipWithError("the header did not load");
      break;
    }
    benchmark::DoNotOptimize(context.index_offset);
  }
}

void BM_LoadHeader_64KiB(benchmark::State& state) { run_load(state, mapping_files().small()); }
void BM_LoadHeader_1GiBSparse(benchmark::State& state) { run_load(state, mapping_files().huge()); }

BENCHMARK(BM_LoadHeader_64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadHeader_1GiBSparse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tilmor::bench

BENCHMARK_MAIN();
