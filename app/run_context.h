// What one run of tilmor holds from start to end.
#ifndef TILMOR_APP_RUN_CONTEXT_H
#define TILMOR_APP_RUN_CONTEXT_H

#include <cstddef>

#include "support/host.h"

namespace tilmor {

// The one work buffer: the loaded header first, the rebuilt region after.
inline constexpr std::size_t kHeaderBufferSize = 65280;

// Members are destroyed in reverse order of declaration, so the buffer is
// always released before the mapping file is closed, on every way out.
struct RunContext {
  const char* file_name = nullptr;  // as typed: messages and the backup name
  host::File mapping;               // open for reading and writing, binary
  host::Block buffer{0};            // kHeaderBufferSize bytes once allocated
  unsigned index_offset = 0;        // N, the header region's length
};

}  // namespace tilmor

#endif
