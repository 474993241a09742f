// The check of what a unit played, fed as the unit plays it: runs of any length
// that split frames anywhere give what one pass over the whole recording gives.
#include <gtest/gtest.h>

#include <tuple>

#include "tools/common/test_stream_source.h"

namespace {

using platform::usb::Bytes;
using platform::usb::SampleFormat;
using ua::stream::ClientFormat;
using ua::stream::PlayedCheck;

auto fields(const PlayedCheck& r) {
    return std::make_tuple(r.leadingSilence, r.frames, r.breaks, r.corrupt, r.noisyExtraChannels, r.underrunFrames,
                           r.underruns, r.trailingSilence, r.partialBytes, r.firstCount, r.lastCount, r.started,
                           r.exact);
}

TEST(PlayedChecker, RunsSplittingFramesAnywhereGiveTheWholeRecordingsCheck) {
    // 16-bit client counters in 3-byte subslots: 6-byte frames, which a FIFO's
    // runs split wherever its ring wraps.
    const SampleFormat device{2, 3, 24};
    const ClientFormat client{2, 16};
    Bytes played;
    auto silence = [&](int frames) { played.insert(played.end(), frames * device.frameBytes(), 0); };
    auto count = [&](ULONG64 from, ULONG64 to) {
        for (ULONG64 n = from; n < to; ++n) {
            for (ULONG c = 0; c < 2; ++c) {
                const ULONG64 placed = platform::usb::counterValue(n, c, 16) << 8;
                for (int b = 0; b < 3; ++b) played.push_back(static_cast<UCHAR>(placed >> (8 * b)));
            }
        }
    };
    silence(5);
    count(1, 100);
    silence(3);        // an underrun
    count(100, 150);
    count(151, 200);   // a frame lost
    silence(4);
    played.push_back(0x11);  // a frame cut short
    played.push_back(0x22);

    const PlayedCheck whole = ua::stream::checkPlayed(played, device, client);
    EXPECT_EQ(whole.leadingSilence, 5u);
    EXPECT_EQ(whole.frames, 198u);
    EXPECT_EQ(whole.breaks, 1u);
    EXPECT_EQ(whole.underruns, 1u);
    EXPECT_EQ(whole.underrunFrames, 3u);
    EXPECT_EQ(whole.trailingSilence, 4u);
    EXPECT_EQ(whole.partialBytes, 2u);
    EXPECT_EQ(whole.lastCount, 199u);
    for (size_t run = 1; run <= 13; ++run) {
        ua::stream::PlayedChecker checker(device, client);
        for (size_t at = 0; at < played.size(); at += run) {
            checker.feed(played.data() + at, std::min(run, played.size() - at));
        }
        EXPECT_EQ(fields(checker.result()), fields(whole)) << "runs of " << run << " bytes";
    }
}

}  // namespace
