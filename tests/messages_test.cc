// SPDX-License-Identifier: MIT
// The catalogue holds the exact code page 850 bytes of each message.
#include <gtest/gtest.h>

#include "app/messages.h"
#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"

namespace tilmor {
namespace {

TEST(Messages, EveryTextIsTheCatalogueBytes) {
  static_assert(std::size(said::kCatalogue) == MESSAGE_COUNT);
  for (int id = 0; id < MESSAGE_COUNT; ++id) {
    EXPECT_EQ(message_text(static_cast<MessageId>(id)), testing::cp850(said::kCatalogue[id])) << said::kCatalogue[id];
  }
}

}  // namespace
}  // namespace tilmor
