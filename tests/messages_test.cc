// The catalogue holds the exact code page 850 bytes of each message.
#include <gtest/gtest.h>

#include "app/messages.h"
#include "harness.h"
#include "said.h"

namespace tilmor {
namespace {

TEST(Messages, EveryTextIsTheCatalogueBytes) {
  const std::pair<MessageId, std::string> expected[] = {
      {MSG_USAGE, said::kUsage},
      {MSG_NOT_FOUND, said::kNotFound},
      {MSG_NOT_FOUND_OR_PROTECTED, said::kNotFoundOrProtected},
      {MSG_NO_MEMORY, said::kNoMemory},
      {MSG_READ_ERROR, said::kReadError},
      {MSG_NO_INDEX_OFFSET, said::kNoIndex},
      {MSG_BAD_INDEX_OFFSET, said::kBadIndex},
      {MSG_CONFIRM, said::kConfirm},
      {MSG_YES_NO, said::kYesNo},
      {MSG_BAD_SIZE, said::kBadSize},
      {MSG_MODIFIED, said::kModified},
      {MSG_WRITE_FAILED, said::kWriteFailed},
  };
  static_assert(std::size(expected) == MESSAGE_COUNT);
  for (const auto& [id, text] : expected) {
    EXPECT_EQ(message_text(id), testing::cp850(text)) << text;
  }
}

}  // namespace
}  // namespace tilmor
