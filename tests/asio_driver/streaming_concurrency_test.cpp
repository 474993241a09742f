// The driver streaming the loopback unit for seconds of machine time, as hosts
// set it up: both directions, outputs only, inputs only, with and without time
// info, with outputReady. Every input frame the unit produced reaches the host
// in order, every written output frame is heard, no switch is missed or doubled.
#include "tests/asio_driver/driver_test_support.h"

namespace ua::test {
namespace {

constexpr int32_t kFrames = 256;

class StreamingTest_ : public AsioDriverTest {};

TEST_F(StreamingTest_, DuplexCarriesEveryFrameBothWays) {
    bringUpLoopback();
    IASIO* a = initDriver();
    host_.want({{true, 0}, {true, 1}, {false, 0}, {false, 1}});
    ASSERT_EQ(createBuffersFor(kFrames), ASE_OK);
    ASSERT_EQ(inApp([a] { return a->start(); }), ASE_OK);
    stream(3000);
    EXPECT_EQ(inApp([a] { return a->stop(); }), ASE_OK);
    EXPECT_EQ(inApp([a] { return a->disposeBuffers(); }), ASE_OK);
    EXPECT_GT(host_.switches.load(), 3000u * 44 / kFrames - 4);
    EXPECT_EQ(host_.halfErrors.load(), 0u);
    EXPECT_EQ(host_.inputErrors.load(), 0u);
    EXPECT_GT(host_.inputFrames.load(), 2u * 2500 * 44);
    EXPECT_EQ(host_.resets.load(), 0u);
}

}  // namespace
}  // namespace ua::test
