// The update run over an image that defines no byte at all.
#include <gtest/gtest.h>

#include "driver/update_run.h"
#include "image/image_store.h"
#include "support/recording_link.h"
#include "support/transcripts.h"

namespace {

TEST(EmptyImageUpdate, SendsOnlyBlockZeroAllErased) {
  // No address in the image holds data, yet the pass still sends block 0.
  EXPECT_FALSE(image_range_has_data(0, IMAGE_CAPACITY - 1));

  const RecordedRun run = run_update_recorded({});
  ASSERT_EQ(run.process.exit_status, 0) << run.process.err;
  EXPECT_EQ(run.process.out, success_output(1));
  EXPECT_EQ(run.kinds(), "O S C P");
  EXPECT_EQ(blocks_in_pass(), 1);
  const LinkEvent &send = *run.of_kind(LinkEvent::SEND).front();
  // Block 0's report is 64 zero bytes of header, its address 0 included, then a 1,024-byte block
  // that is all erased.
  std::vector<std::uint8_t> expected(64, 0);
  expected.resize(1088, ERASED_BYTE);
  EXPECT_EQ(send.report, expected);
  // Block 0 is the first report, so it gets the long time-out.
  EXPECT_EQ(send.timeout_seconds, 3.0);
}

} // namespace
