// Format negotiation for the miniport's intersection: argument checks, a
// current rate that the range must pin, and everything else decided by the
// audio function's capability check of the pin's direction.
#include "kernel/adapter/usb_audio_adapter.h"
#include "tests/adapter/adapter_test_support.h"

namespace {

using ua::test::AdapterTest;

// The first pin whose chain carries the given direction.
ULONG PinOf(CUSBAudioAdapter* adapter, BOOLEAN capture) {
    // Takes the lowest matching index, so tests don't depend on how a unit's pins are numbered.
    for (ULONG pin = 0; pin < adapter->filterDescriptor.PinCount; ++pin) {
        if (adapter->IsCaptureInterface(pin) == capture) return pin;
    }
    // Marks the test as failed without stopping it, so a pin number still has to be returned.
    ADD_FAILURE() << "no " << (capture ? "capture" : "render") << " pin";
    return 0;
}

TEST_F(AdapterTest, NegotiateFormatRefusesABadPinOrAMissingValue) {
    CUSBAudioAdapter* adapter = start(platform::usb::builtInUnit());
    // Matches the 48000 to 48000 window below, so the rate can't be the reason for a refusal.
    adapter->currentRate = 48000;
    ULONG v[5] = {2, 16, 16, 48000, 48000};
    // PinCount is the first index past the end, and ~0u below is the largest possible one.
    EXPECT_EQ(adapter->NegotiateFormat(adapter->filterDescriptor.PinCount, &v[0], &v[1], &v[2], &v[3], &v[4]),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->NegotiateFormat(~0u, &v[0], &v[1], &v[2], &v[3], &v[4]), STATUS_INVALID_PARAMETER);
    const ULONG pin = PinOf(adapter, FALSE);
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        // Rebuilt each round so that exactly one pointer is null.
        PULONG p[5] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
        p[missing] = nullptr;
        EXPECT_EQ(adapter->NegotiateFormat(pin, p[0], p[1], p[2], p[3], p[4]), STATUS_INVALID_PARAMETER);
    }
    // The same values with a good pin and all pointers succeed, which shows that the refusals
    // above came from the pin or the null pointer.
    EXPECT_EQ(adapter->NegotiateFormat(pin, &v[0], &v[1], &v[2], &v[3], &v[4]), STATUS_SUCCESS);
    // A mutex state of 1 means it is free, so none of the calls above returned holding it.
    EXPECT_EQ(KeReadStateMutex(&adapter->streamMutex), 1);
}

TEST_F(AdapterTest, NegotiateFormatPinsTheCurrentRateAndPassesTheRestOn) {
    CUSBAudioAdapter* adapter = start(platform::usb::builtInUnit());
    // passedOn separates two sources of STATUS_NO_MATCH: the adapter's own rate rule and the
    // capability check. With 48000 current, a window of 44100 to 48000 is refused although it
    // contains the rate, because both ends must equal it. A current rate of 0 means none is set,
    // and the window goes on as it is.
    struct Case {
        const char* name;
        ULONG currentRate, channels, minBits, maxBits, minRate, maxRate;
        bool passedOn;
        NTSTATUS expect;
    } cases[] = {
        {"range wider than the rate", 48000, 2, 16, 16, 44100, 48000, false, STATUS_NO_MATCH},
        {"range above the rate", 48000, 2, 16, 16, 48000, 96000, false, STATUS_NO_MATCH},
        {"range of another rate", 48000, 2, 16, 16, 44100, 44100, false, STATUS_NO_MATCH},
        {"the rate", 48000, 2, 16, 16, 48000, 48000, true, STATUS_SUCCESS},
        {"the rate, channels not offered", 48000, 6, 16, 16, 48000, 48000, true, STATUS_NO_MATCH},
        {"no rate, a range", 0, 2, 16, 16, 44100, 48000, true, STATUS_SUCCESS},
        {"no rate, every rate", 0, 2, 24, 24, 44100, 192000, true, STATUS_SUCCESS},
        {"no rate, channels not offered", 0, 6, 16, 16, 44100, 48000, true, STATUS_NO_MATCH},
    };
    for (BOOLEAN capture : {FALSE, TRUE}) {
        const ULONG pin = PinOf(adapter, capture);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (capture ? "capture: " : "render: ") << c.name);
            adapter->currentRate = c.currentRate;
            // Copied because the call takes pointers and may change the values, while the table is
            // used again for the other direction.
            ULONG channels = c.channels, minBits = c.minBits, maxBits = c.maxBits;
            ULONG minRate = c.minRate, maxRate = c.maxRate;
            const NTSTATUS status = adapter->NegotiateFormat(pin, &channels, &minBits, &maxBits, &minRate, &maxRate);
            EXPECT_EQ(KeReadStateMutex(&adapter->streamMutex), 1);

            EXPECT_EQ(status, c.expect);
            // Start as the requested window. They stay so for a request refused before the
            // capability check, and are otherwise narrowed by the direct call below.
            ULONG wantMin = c.minRate, wantMax = c.maxRate;
            if (c.passedOn) {
                // Asks the audio function directly with the same values, so the expected window
                // comes from its answer and not from fixed numbers.
                EXPECT_EQ(status, adapter->audioFunction.IsFormatSupported(capture ? 1 : 0, c.channels, c.minBits,
                                                                           c.maxBits, &wantMin, &wantMax))
                    << "passed on";
            }
            // The window comes back as the capability check narrowed it, untouched when refused.
            EXPECT_EQ(minRate, wantMin);
            EXPECT_EQ(maxRate, wantMax);
            EXPECT_EQ(channels, c.channels);
        }
    }
}

TEST_F(AdapterTest, NegotiateFormatAsksThePinsDirection) {
    // Render offers 16 and 24 bits, capture 16 only.
    CUSBAudioAdapter* adapter = start(platform::usb::uac1FullSpeedDuplex());
    // With no current rate, the 44100 to 48000 window isn't refused by the rate rule and the
    // outcome depends on the pin's direction.
    adapter->currentRate = 0;
    for (BOOLEAN capture : {FALSE, TRUE}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        ULONG channels = 2, minBits = 24, maxBits = 24, minRate = 44100, maxRate = 48000;
        EXPECT_EQ(adapter->NegotiateFormat(PinOf(adapter, capture), &channels, &minBits, &maxBits, &minRate, &maxRate),
                  capture ? STATUS_NO_MATCH : STATUS_SUCCESS);
        // 16 bits work in both directions, so the capture refusal above was due to the bit depth.
        // The rate window is not reset and carries over from the first call.
        minBits = maxBits = 16;
        EXPECT_EQ(adapter->NegotiateFormat(PinOf(adapter, capture), &channels, &minBits, &maxBits, &minRate, &maxRate),
                  STATUS_SUCCESS);
    }
}

}  // namespace
