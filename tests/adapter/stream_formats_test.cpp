// Direction reservation and the streams' formats: the reservation sequences,
// client formats accepted at the unit's rate only, the linked close, and the
// device format chosen as the widest PCM at the rate.
#include "kernel/adapter/usb_audio_adapter.h"
#include "platform/portcls/mmreg.h"
#include "tests/adapter/adapter_test_support.h"

namespace {

using ua::test::AdapterTest;

struct ReservationStep {
    char op;  // 'R' reserve, 'X' release
    BOOL capture, render, exclusive;
    NTSTATUS expect;
    ULONG captureUsers, renderUsers, exclusiveFlag;
};

TEST_F(AdapterTest, ReservationSequences) {
    const std::vector<std::vector<ReservationStep>> sequences = {
        // A Windows capture stream and a PCM session share capture; exclusive waits for both.
        {{'R', 1, 0, 0, STATUS_SUCCESS, 1, 0, 0},
         {'R', 1, 0, 0, STATUS_SUCCESS, 2, 0, 0},
         {'R', 1, 1, 1, STATUS_DEVICE_BUSY, 2, 0, 0},
         {'X', 1, 0, 0, STATUS_SUCCESS, 1, 0, 0},
         {'X', 1, 0, 0, STATUS_SUCCESS, 0, 0, 0},
         {'R', 1, 1, 1, STATUS_SUCCESS, 1, 1, 1}},
        // Exclusive render keeps capture out too.
        {{'R', 0, 1, 1, STATUS_SUCCESS, 0, 1, 1}, {'R', 1, 0, 0, STATUS_DEVICE_BUSY, 0, 1, 1}},
        // Any release clears the exclusive flag, counts left or not.
        {{'R', 1, 1, 1, STATUS_SUCCESS, 1, 1, 1},
         {'X', 0, 1, 0, STATUS_SUCCESS, 1, 0, 0},
         {'R', 0, 1, 0, STATUS_SUCCESS, 1, 1, 0}},
        // A release without a reservation stays at 0.
        {{'X', 1, 0, 0, STATUS_SUCCESS, 0, 0, 0}},
    };
    for (size_t i = 0; i < sequences.size(); ++i) {
        CUSBAudioAdapter* adapter = create();
        for (size_t step = 0; step < sequences[i].size(); ++step) {
            SCOPED_TRACE(testing::Message() << "sequence " << i << " step " << step);
            const ReservationStep& s = sequences[i][step];
            const NTSTATUS status = s.op == 'R' ? adapter->ReserveStreams(s.capture, s.render, s.exclusive)
                                                : adapter->ReleaseStreams(s.capture, s.render);
            EXPECT_EQ(status, s.expect);
            EXPECT_EQ(adapter->captureUsers, s.captureUsers);
            EXPECT_EQ(adapter->renderUsers, s.renderUsers);
            EXPECT_EQ(adapter->exclusiveReservation, s.exclusiveFlag);
        }
        release();
    }
    EXPECT_TRUE(traces().contains("without a reservation"));
    EXPECT_TRUE(traces().contains("exclusive reservation cleared"));
}

TEST_F(AdapterTest, OpenAcceptsOnlyTheUnitsRateAndAnOfferedFormat) {
    ULONG port = plug(platform::usb::builtInUnit());
    CUSBAudioAdapter* adapter = create();
    ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
    adapter->currentRate = 48000;
    UCHAR region[16];

    adapter->QueueRenderData(region, sizeof(region));
    EXPECT_EQ(adapter->OpenStream(FALSE, WAVE_FORMAT_PCM, 2, 16, 44100), STATUS_NO_MATCH);
    EXPECT_TRUE(IsListEmpty(&adapter->renderBlockList));  // flushed all the same
    EXPECT_EQ(adapter->renderOpen, 0);
    EXPECT_EQ(adapter->ClientFormat(Direction::Render).channels, 0u);

    EXPECT_NE(adapter->OpenStream(FALSE, 0x0055, 2, 16, 48000), STATUS_SUCCESS);  // no alternate of the tag
    EXPECT_EQ(adapter->renderOpen, 0);

    ASSERT_EQ(adapter->OpenStream(FALSE, WAVE_FORMAT_PCM, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(adapter->renderOpen, 1);
    const StreamFormat& client = adapter->ClientFormat(Direction::Render);
    EXPECT_EQ(client.blockAlign, 4u);
    EXPECT_EQ(client.formatTag, WAVE_FORMAT_PCM);
    // The same figures under another tag: accepted without asking, old tag kept.
    EXPECT_EQ(adapter->OpenStream(FALSE, WAVE_FORMAT_EXTENSIBLE, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(client.formatTag, WAVE_FORMAT_PCM);


    adapter->Shutdown();
    adapter->QueueCaptureBuffer(region, sizeof(region), FALSE);  // does nothing after removal
    EXPECT_TRUE(IsListEmpty(&adapter->captureRegionList));
    EXPECT_EQ(adapter->OpenStream(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000), STATUS_DELETE_PENDING);
}

// A change is a close and an open: refused, it leaves the direction closed
// with its format cleared (blockAlign kept), and the next open works. On units
// with one direction nothing links the two client formats.
TEST_F(AdapterTest, RefusedFormatChangeLeavesTheDirectionClosed) {
    struct Case {
        const char* name;
        platform::usb::UnitDescription (*unit)();
        BOOLEAN capture;
    };
    for (const Case& c : {Case{"render only", platform::usb::uac2RenderOnly, FALSE},
                          Case{"capture only", platform::usb::uac2CaptureOnly, TRUE}}) {
        SCOPED_TRACE(c.name);
        CUSBAudioAdapter* adapter = start(c.unit());
        ASSERT_FALSE(adapter->AreDirectionsLinked());
        const ULONG rate = adapter->currentRate;
        ULONG channels = 0, bits = 0;
        ASSERT_EQ(adapter->audioFunction.GetBestFormatForRate(c.capture ? 1 : 0, 1, rate, &channels, &bits),
                  STATUS_SUCCESS);
        ASSERT_EQ(adapter->OpenStream(c.capture, WAVE_FORMAT_PCM, channels, bits, rate), STATUS_SUCCESS);
        const StreamFormat& client = adapter->ClientFormat(DirectionOf(c.capture));
        const ULONG blockAlign = client.blockAlign;
        ASSERT_NE(blockAlign, 0u);

        EXPECT_EQ(adapter->ChangeStreamFormat(c.capture, WAVE_FORMAT_PCM, channels, bits, rate + 1), STATUS_NO_MATCH);
        EXPECT_EQ(adapter->OpenFlag(DirectionOf(c.capture)), 0);
        EXPECT_EQ(client.channels, 0u);
        EXPECT_EQ(client.bitsPerSample, 0u);
        EXPECT_EQ(client.sampleRate, 0u);
        EXPECT_EQ(client.blockAlign, blockAlign);

        EXPECT_EQ(adapter->ChangeStreamFormat(c.capture, WAVE_FORMAT_PCM, channels, bits, rate), STATUS_SUCCESS);
        EXPECT_EQ(adapter->OpenFlag(DirectionOf(c.capture)), 1);
        EXPECT_EQ(client.channels, channels);
        release();
    }
}

TEST_F(AdapterTest, LinkedDirectionsKeepBothClientFormatsUntilTheLastClose) {
    CUSBAudioAdapter* adapter = start(platform::usb::uac2ImplicitFeedback());
    ASSERT_TRUE(adapter->AreDirectionsLinked());
    const ULONG rate = adapter->currentRate;
    ULONG channels = 0, bits = 0;
    ASSERT_EQ(adapter->audioFunction.GetBestFormatForRate(0, 1, rate, &channels, &bits), STATUS_SUCCESS);
    ASSERT_EQ(adapter->OpenStream(FALSE, WAVE_FORMAT_PCM, channels, bits, rate), STATUS_SUCCESS);
    ASSERT_EQ(adapter->audioFunction.GetBestFormatForRate(1, 1, rate, &channels, &bits), STATUS_SUCCESS);
    ASSERT_EQ(adapter->OpenStream(TRUE, WAVE_FORMAT_PCM, channels, bits, rate), STATUS_SUCCESS);
    adapter->CloseStream(FALSE);
    EXPECT_NE(adapter->ClientFormat(Direction::Render).channels, 0u);
    EXPECT_NE(adapter->ClientFormat(Direction::Capture).channels, 0u);
    adapter->CloseStream(TRUE);
    EXPECT_EQ(adapter->ClientFormat(Direction::Render).channels, 0u);
    EXPECT_EQ(adapter->ClientFormat(Direction::Capture).channels, 0u);
}

TEST_F(AdapterTest, StartFormatIsTheWidestPcmAndTheTransferSizeIsInClientBytes) {
    CUSBAudioAdapter* adapter = start(platform::usb::builtInUnit());
    ASSERT_EQ(adapter->OpenStream(FALSE, WAVE_FORMAT_PCM, 2, 16, adapter->currentRate), STATUS_SUCCESS);
    EXPECT_EQ(adapter->GetTransferBufferSize(FALSE), 0u);  // alternate 0: nothing selected

    KeWaitForSingleObject(&adapter->streamMutex, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(adapter->SelectStreamFormat(Direction::Render), STATUS_SUCCESS);
    KeReleaseMutex(&adapter->streamMutex, FALSE);
    const StreamFormat& device = adapter->DeviceFormat(Direction::Render);
    EXPECT_EQ(device.formatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(device.channels, 2u);
    EXPECT_EQ(device.bitsPerSample, 32u);
    EXPECT_EQ(device.blockAlign, 8u);
    EXPECT_EQ(device.sampleRate, adapter->currentRate);
    ASSERT_GT(adapter->renderTransferBytes, 0u);
    EXPECT_EQ(adapter->GetTransferBufferSize(FALSE), 4 * (adapter->renderTransferBytes / 8));

    EXPECT_EQ(adapter->ClearStreamFormat(Direction::Render), STATUS_SUCCESS);
    EXPECT_EQ(adapter->audioFunction.renderInterface->currentAlternate, 0u);
    EXPECT_EQ(device.bitsPerSample, 32u);  // the device format stays
    EXPECT_EQ(adapter->GetTransferBufferSize(FALSE), 0u);

    // No PCM at the rate: the device format keeps its value.
    adapter->currentRate = 12345;
    KeWaitForSingleObject(&adapter->streamMutex, Executive, KernelMode, FALSE, nullptr);
    EXPECT_NE(adapter->SelectStreamFormat(Direction::Render), STATUS_SUCCESS);
    KeReleaseMutex(&adapter->streamMutex, FALSE);
    EXPECT_EQ(device.sampleRate, 44100u);
}

TEST_F(AdapterTest, ClearingADirectionTheUnitLacksReportsTheSelectionsFailure) {
    CUSBAudioAdapter* adapter = start(platform::usb::uac2RenderOnly());
    EXPECT_EQ(adapter->duplexUnit, 0);
    EXPECT_FALSE(adapter->IsSameClock());
    // The feedback pipe exists once a format is selected, as at every start.
    KeWaitForSingleObject(&adapter->streamMutex, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(adapter->SelectStreamFormat(Direction::Render), STATUS_SUCCESS);
    KeReleaseMutex(&adapter->streamMutex, FALSE);
    EXPECT_TRUE(adapter->HasExplicitRenderFeedback());
    EXPECT_EQ(adapter->ClearStreamFormat(Direction::Capture), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->GetTransferBufferSize(TRUE), 0u);
}

}  // namespace
