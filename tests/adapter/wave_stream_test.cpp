// The WaveCyclic stream on the built-in unit: client formats taken and refused,
// buffer sizes, the state table, the regions its cyclic buffer hands to the
// adapter and takes back, and a format change that cannot allocate.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/tuning_values.h"
#include "platform/km/zw.h"
#include "platform/km/pool.h"
#include "tests/adapter/wave_test_support.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::PortClassPin;
using ua::test::WaveFormat;

// ---- Formats ------------------------------------------------------------------------------

KSDATAFORMAT_WAVEFORMATEXTENSIBLE Extensible(const GUID& sub, USHORT cbSize = 22) {
    // The inner format stays 16-bit stereo at 48000 Hz whatever the subformat, so the cases built
    // here differ in SubFormat and cbSize alone. The default cbSize of 22 is the number of bytes
    // WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = sub;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatExt.Format = WaveFormat(2, 16, 48000).WaveFormatEx;
    f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.WaveFormatExt.Format.cbSize = cbSize;
    f.WaveFormatExt.SubFormat = sub;
    return f;
}

// A result of 0 means refused. An extensible format answers with the plain tag its SubFormat
// stands for (1, 3, 6 or 7), not with WAVE_FORMAT_EXTENSIBLE itself.
TEST(WaveStreamFormat, AcceptedTags) {
    // Wave subformat GUIDs carry the format tag in their first field. This one carries 2, the tag
    // that the plain adpcm case below has refused as well.
    const GUID unknownSub = platform::guidFromText("00000002-0000-0010-8000-00AA00389B71");
    struct Case {
        const char* name;
        WAVEFORMATEX format;
        USHORT tag;
    } cases[] = {
        {"pcm", WaveFormat(2, 16, 48000).WaveFormatEx, 1},
        {"float", WaveFormat(2, 32, 48000, WAVE_FORMAT_IEEE_FLOAT).WaveFormatEx, 3},
        {"a-law", WaveFormat(1, 8, 8000, WAVE_FORMAT_ALAW).WaveFormatEx, 6},
        {"mu-law", WaveFormat(1, 8, 8000, WAVE_FORMAT_MULAW).WaveFormatEx, 7},
        {"adpcm", WaveFormat(2, 16, 48000, 2).WaveFormatEx, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(AcceptedFormatTag(&c.format), c.tag) << c.name;

    struct ExtCase {
        const char* name;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        USHORT tag;
    } extCases[] = {
        {"pcm", Extensible(KSDATAFORMAT_SUBTYPE_PCM), 1},
        {"float", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 3},
        {"a-law", Extensible(KSDATAFORMAT_SUBTYPE_ALAW), 6},
        {"mu-law", Extensible(KSDATAFORMAT_SUBTYPE_MULAW), 7},
        {"unknown subformat", Extensible(unknownSub), 0},
        {"cbSize too small for the subformat", Extensible(KSDATAFORMAT_SUBTYPE_PCM, 21), 0},
    };
    // These cases pass through GetWaveFormatEx first, so FormatSize, MajorFormat and Specifier
    // have to be valid too; otherwise a 0 would not show that the subformat or cbSize was the
    // reason.
    for (ExtCase& c : extCases) {
        EXPECT_EQ(AcceptedFormatTag(GetWaveFormatEx(&c.format.DataFormat)), c.tag) << c.name;
    }
}

// Layouts that would leave the stream a zero frame or rate to divide by.
TEST(WaveStreamFormat, RefusesFramesItCannotDivideBy) {
    // Starts from an accepted format and changes one field without recomputing the others, so each
    // refusal can be put down to that field. With nChannels at 0, for example, nBlockAlign keeps
    // its 4 and looks usable on its own.
    auto with = [](auto change) {
        WAVEFORMATEX f = WaveFormat(2, 16, 48000).WaveFormatEx;
        change(f);
        return f;
    };
    const WAVEFORMATEX cases[] = {
        with([](WAVEFORMATEX& f) { f.nChannels = 0; }),         // nBlockAlign still 4
        with([](WAVEFORMATEX& f) { f.wBitsPerSample = 4; }),    // nBlockAlign still 4
        with([](WAVEFORMATEX& f) { f.wBitsPerSample = 12; }),
        with([](WAVEFORMATEX& f) { f.nBlockAlign = 0; }),
        with([](WAVEFORMATEX& f) { f.nBlockAlign = 8; }),       // not channels x bytes
        with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 0; }),
    };
    for (size_t i = 0; i < ARRAYSIZE(cases); ++i) EXPECT_EQ(AcceptedFormatTag(&cases[i]), 0) << "case " << i;
}

// The result points into the caller's own structure, as the pointer comparisons show, so it is
// valid only as long as that structure is. Null stands for a format that holds no readable
// WAVEFORMATEX.
TEST(WaveStreamFormat, WaveFormatOfADataFormat) {
    KSDATAFORMAT_WAVEFORMATEX wfx = WaveFormat(2, 16, 48000);
    EXPECT_EQ(GetWaveFormatEx(&wfx.DataFormat), &wfx.WaveFormatEx);
    EXPECT_EQ(GetWaveFormatEx(nullptr), nullptr);

    // In a DirectSound format the wave format sits inside BufferDesc, behind other fields. The
    // Specifier therefore decides where to read, and the same header with the wrong Specifier
    // would yield a pointer to the wrong bytes.
    KSDATAFORMAT_DSOUND dsound{};
    dsound.DataFormat = wfx.DataFormat;
    dsound.DataFormat.FormatSize = sizeof(dsound);
    dsound.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    EXPECT_EQ(GetWaveFormatEx(&dsound.DataFormat), &dsound.BufferDesc.WaveFormatEx);

    KSDATAFORMAT_WAVEFORMATEX other = wfx;
    other.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    EXPECT_EQ(GetWaveFormatEx(&other.DataFormat), nullptr);
    other = wfx;
    other.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_WILDCARD;
    EXPECT_EQ(GetWaveFormatEx(&other.DataFormat), nullptr);
    // A client's format too short for what would be read from it.
    other = wfx;
    // One byte less than header plus WAVEFORMATEX. The sum of the two parts is the limit here, not
    // the sizeof of the combined structure, which may include padding.
    other.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) - 1;
    EXPECT_EQ(GetWaveFormatEx(&other.DataFormat), nullptr);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE ext = Extensible(KSDATAFORMAT_SUBTYPE_PCM);
    // The tag still says extensible, but the declared size ends with the plain format. Reading
    // SubFormat would go past what the client supplied.
    ext.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    EXPECT_EQ(GetWaveFormatEx(&ext.DataFormat), nullptr);
}

// Needs the machine but no adapter: the stream is built alone and its fields are set by hand.
class WaveStreamObject : public ua::test::MachineTest {};

// 100 ms of a wide format: 64-byte frames at 768000 Hz are 4915200 bytes, a
// product of the three factors that does not fit 32 bits on the way.
TEST_F(WaveStreamObject, HundredMillisecondsOfAWideFormat) {
    auto* s = new (NonPagedPool, USBAUDIO_POOL_TAG) CUSBAudioWaveStream(nullptr);
    ASSERT_NE(s, nullptr);
    // No port holds this stream, so the test takes a reference itself. The Release at the end,
    // through the same interface, gives it back.
    static_cast<PMINIPORTWAVECYCLICSTREAM>(s)->AddRef();
    s->blockAlign = 64;
    s->sampleRate = 768000;
    // 64 x 768000 x 100 ms is 4915200000, above the 32-bit limit of 4294967295; divided by 1000 it
    // is the 4915200 expected here.
    EXPECT_EQ(s->MaximumBufferSize(), 4915200u);
    s->blockAlign = 4;
    s->sampleRate = 11025;
    // A tenth of 11025 is 1102.5 frames, cut to 1102, which makes 4408 bytes. Multiplying by the
    // frame size first would give 4410, which ends in the middle of a frame.
    EXPECT_EQ(s->MaximumBufferSize(), 1102u * 4) << "whole frames";
    static_cast<PMINIPORTWAVECYCLICSTREAM>(s)->Release();
}

// ---- Streams on the built-in unit ------------------------------------------------------------

class WaveStreamTest : public ua::test::WaveTest {
protected:
    // The base set-up has to run before a unit can be brought up. The rate is taken from the
    // adapter so that the formats opened later match what the unit runs at.
    void SetUp() override {
        WaveTest::SetUp();
        a = bringUpWave(platform::usb::builtInUnit());
        rate = a->currentRate;
    }
    // Opens a stereo pin at the unit's rate and returns the miniport's stream behind it, so tests
    // can reach its fields directly. The checks are EXPECTs because an ASSERT cannot return from a
    // non-void function; callers test the pointer for null themselves.
    CUSBAudioWaveStream* open(bool capture, ULONG bits = 16, PortClassPin** pinOut = nullptr) {
        const ua::test::StreamPin pin = streamPin(a, capture);
        EXPECT_TRUE(pin.found);
        PortClassPin* p = nullptr;
        EXPECT_EQ(openPin(pin.id, WaveFormat(2, bits, rate), &p), STATUS_SUCCESS);
        if (pinOut != nullptr) *pinOut = p;
        return capture ? miniport(a)->captureStream : miniport(a)->renderStream;
    }
    // The regions queued on a list, as (offset in `base`, bytes); the list is emptied.
    std::vector<std::pair<ULONG, ULONG>> takeRegions(PLIST_ENTRY list, PUCHAR base) {
        std::vector<std::pair<ULONG, ULONG>> out;
        // The walk only reads the links. The entries stay queued until the caller flushes the
        // adapter, and a second call before that would report them again.
        for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
            auto* block = CONTAINING_RECORD(e, DataBlockEntry, links);
            out.push_back({static_cast<ULONG>(block->current - base), block->remaining});
        }
        return out;
    }
    using Regions = std::vector<std::pair<ULONG, ULONG>>;

    CUSBAudioAdapter* a = nullptr;
    ULONG rate = 0;
};

TEST_F(WaveStreamTest, BufferSizesFollowTheFormatAndTheTuning) {
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        CUSBAudioWaveStream* s = open(capture, 16);
        ASSERT_NE(s, nullptr);
        // Two channels of 16 bits. At 48000 Hz the 100 ms buffer would be 4800 x 4 = 19200 bytes.
        const ULONG frame = 4;
        EXPECT_EQ(s->BufferSize(), rate / 10 * frame);  // 100 ms
        EXPECT_EQ(s->AllocatedBufferSize(), s->BufferSize());
        EXPECT_EQ(s->MaximumBufferSize(), s->BufferSize());
        EXPECT_EQ(s->TransferCount(), s->BufferSize());
        const DriverPerformanceParameters& p = a->tuning;
        const ULONG inFlightMs = capture ? p.param3 * p.param4 : p.param1 * p.param2;
        // Whole frames per millisecond: at 48000 Hz each millisecond in flight adds 48 x 4 = 192
        // bytes to the minimum.
        EXPECT_EQ(s->minimumBufferSize, inFlightMs * (rate / 1000) * frame);
        // Serves as a marker: a refused size leaves the read offset at 8, while an accepted one
        // moves it back to 0, since an old offset could lie beyond the end of a smaller buffer.
        s->readOffset = 8;
        s->SetBufferSize(s->minimumBufferSize - frame);
        EXPECT_EQ(s->BufferSize(), s->AllocatedBufferSize()) << "below the transfers in flight";
        EXPECT_EQ(s->readOffset, 8u);
        s->SetBufferSize(s->minimumBufferSize);
        EXPECT_EQ(s->BufferSize(), s->minimumBufferSize);
        EXPECT_EQ(s->readOffset, 0u);
        // One frame more than was allocated is refused, and the size accepted last stays in force
        // rather than the allocated one.
        s->SetBufferSize(s->AllocatedBufferSize() + frame);
        EXPECT_EQ(s->BufferSize(), s->minimumBufferSize);

        ULONG framing = 0;
        EXPECT_EQ(s->SetNotificationFreq(10, &framing), 10u);
        EXPECT_EQ(framing, rate / 100 * frame);
        // The argument is both input and output: bytes go in, time comes out. At 48000 Hz, 19200
        // bytes are 4800 frames, or 0.1 s.
        LONGLONG position = rate / 10 * frame;
        EXPECT_EQ(s->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, 1000000);  // 100 ms in 100 ns units
    }
}

// With one transfer in flight the transfers in flight span less than one
// transfer can carry; the minimum is held above the largest transfer.
TEST_F(WaveStreamTest, MinimumHoldsTheLargestTransfer) {
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\KIV");
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, kPerformanceKeyPath), STATUS_SUCCESS);
    ULONG one = 1;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kPerformanceKeyPath, u"param2", REG_DWORD, &one, sizeof(one)),
              STATUS_SUCCESS);
    ForgetDriverPerformanceParameters();  // the streams read the driver-wide values again
    // Shows that the written value has replaced the loaded one. Without this, the size check below
    // could pass on a larger number of transfers in flight.
    ASSERT_EQ(LoadDriverPerformanceParameters().param2, 1u);
    CUSBAudioWaveStream* s = open(false, 16);
    ASSERT_NE(s, nullptr);
    const ULONG periodMs = LoadDriverPerformanceParameters().param1;
    // A transfer can carry one frame per millisecond more than the nominal rate. With 8 ms at
    // 48000 Hz that is 8 x 49 x 4 = 1568 bytes, while one transfer counted at the nominal rate
    // gives just 1536.
    EXPECT_GT(s->minimumBufferSize, periodMs * (rate / 1000 + 1) * 4);
}

TEST_F(WaveStreamTest, SilenceRestsAtMidScaleForEightBits) {
    CUSBAudioWaveStream* s = open(false, 16);
    ASSERT_NE(s, nullptr);
    UCHAR bytes[8];
    // 0x55 differs from both silence values, so a byte that Silence left untouched would show.
    std::memset(bytes, 0x55, sizeof(bytes));
    s->Silence(bytes, sizeof(bytes));
    for (UCHAR b : bytes) EXPECT_EQ(b, 0x00);
    // Silence goes by the stream's current bitsPerSample. Eight-bit PCM is unsigned and rests at
    // 0x80, wider PCM is signed and rests at 0. The field is put back afterwards to match the
    // format the stream was opened with.
    s->bitsPerSample = 8;
    s->Silence(bytes, sizeof(bytes));
    for (UCHAR b : bytes) EXPECT_EQ(b, 0x80);
    s->bitsPerSample = 16;
}

// Every pair of states: steps of one succeed, any other pair is refused with
// the state kept. The adapter's work is admitted only while running.
TEST_F(WaveStreamTest, StatesMoveOneStepAtATime) {
    PortClassPin* pin = nullptr;
    CUSBAudioWaveStream* s = open(false, 16, &pin);
    ASSERT_NE(s, nullptr);
    CUSBAudioWaveMiniport* m = miniport(a);
    const KSSTATE order[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
    // Calls the stream directly, not through the pin, so that jumps reach it unaltered. The
    // comparisons rely on the KSSTATE values being consecutive: from PAUSE, for instance, ACQUIRE
    // and RUN are skipped as neighbours and STOP is tried.
    auto refusedFrom = [&](KSSTATE from) {
        for (KSSTATE to : order) {
            if (to == from || to == from + 1 || to + 1 == from) continue;
            EXPECT_EQ(s->SetState(to), STATUS_INVALID_PARAMETER) << from << " to " << to;
            EXPECT_EQ(s->state, from);
        }
        EXPECT_EQ(s->SetState(from), STATUS_SUCCESS);  // the same state again
    };
    refusedFrom(KSSTATE_STOP);
    ASSERT_EQ(setState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    refusedFrom(KSSTATE_ACQUIRE);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    refusedFrom(KSSTATE_PAUSE);
    EXPECT_FALSE(m->TryEnterStream(0)) << "the adapter works on a stream only while it runs";
    ASSERT_EQ(setState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    refusedFrom(KSSTATE_RUN);
    EXPECT_TRUE(m->TryEnterStream(0));
    // A successful TryEnterStream has to be paired with LeaveStream, here before the stream is
    // paused. The refused attempts took nothing and have nothing to give back.
    m->LeaveStream(0);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_FALSE(m->TryEnterStream(0));
    // The stream itself refuses PAUSE to STOP, as checked above, so this request through the pin
    // succeeds by passing through ACQUIRE.
    ASSERT_EQ(setState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, SetFormatIsRefusedWhileRunningAndForLayoutsItCannotDivideBy) {
    PortClassPin* pin = nullptr;
    CUSBAudioWaveStream* s = open(false, 16, &pin);
    ASSERT_NE(s, nullptr);
    KSDATAFORMAT_WAVEFORMATEX bad = WaveFormat(2, 16, rate);
    bad.WaveFormatEx.nChannels = 0;  // nBlockAlign stays 4
    // The stream is still stopped, so the layout is what gets it refused. The old frame size must
    // survive, because the position conversion below divides by it.
    EXPECT_EQ(s->SetFormat(&bad.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s->blockAlign, 4u);
    LONGLONG position = 400;
    EXPECT_EQ(s->NormalizePhysicalPosition(&position), STATUS_SUCCESS);

    // A valid format, so the refusal while running comes from the state alone; the same format is
    // accepted in PAUSE.
    KSDATAFORMAT_WAVEFORMATEX wider = WaveFormat(2, 32, rate);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(drive([&] { return s->SetFormat(&wider.DataFormat); }), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // In PAUSE the USB streaming stops and starts again around the change.
    EXPECT_EQ(drive([&] { return s->SetFormat(&wider.DataFormat); }), STATUS_SUCCESS);
    EXPECT_EQ(s->blockAlign, 8u);
    // The buffer still holds 100 ms, now with twice the bytes: at 48000 Hz it grows from 19200 to
    // 38400.
    EXPECT_EQ(s->BufferSize(), rate / 10 * 8);
    // The stop and the start around the change balance, so one start is counted afterwards, not
    // two.
    EXPECT_EQ(a->renderStartCount, 1u);
    ASSERT_EQ(setState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// A format change that finds no memory for its buffer keeps the old one, so
// that a restart never streams from a missing buffer.
TEST_F(WaveStreamTest, SetFormatWithoutMemoryKeepsTheBuffer) {
    PortClassPin* pin = nullptr;
    CUSBAudioWaveStream* s = open(false, 16, &pin);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(setState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    const PUCHAR before = s->buffer;
    const ULONG size = s->BufferSize();
    KSDATAFORMAT_WAVEFORMATEX wider = WaveFormat(2, 32, rate);
    const uint64_t injected = machine().pool().injectedFailures();
    // The count begins here, so the first tagged allocation of SetFormat succeeds and the second,
    // the buffer, fails.
    machine().pool().failNthAllocation(2, USBAUDIO_POOL_TAG);  // the format change allocates once before
    EXPECT_EQ(drive([&] { return s->SetFormat(&wider.DataFormat); }), STATUS_INSUFFICIENT_RESOURCES);
    // Proves that the planned failure was really hit, and once; the status alone could have come
    // from another cause.
    EXPECT_EQ(machine().pool().injectedFailures(), injected + 1);
    // Pointer and size must be kept together: the old buffer with the new, larger size would let
    // transfers run past its end.
    EXPECT_EQ(s->buffer, before);
    EXPECT_EQ(s->BufferSize(), size);
    EXPECT_EQ(s->state, KSSTATE_ACQUIRE);
    EXPECT_EQ(setState(pin, KSSTATE_RUN), STATUS_SUCCESS) << "the stream runs on the buffer it kept";
    ASSERT_EQ(setState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, RenderPullsHandOutRegionsInsideTheBuffer) {
    CUSBAudioWaveStream* s = open(false, 16);
    ASSERT_NE(s, nullptr);
    const ULONG size = s->BufferSize();
    s->Guard().Open();  // as in RUN, with the adapter not streaming
    s->firstPull = 0;
    // Each case lists the regions expected and the read offset left behind. From size - 200, a
    // pull of 1000 gives 200 bytes at the end and 800 at the start. A pull longer than the buffer
    // hands out one buffer's worth at most, yet the offset moves by the full length: 400 + size +
    // 800 wraps to 1200.
    struct Case {
        const char* name;
        ULONG offset;
        ULONG pull;
        Regions regions;
        ULONG after;
    } cases[] = {
        {"inside", 0, 1000, {{0, 1000}}, 1000},
        {"to the end", size - 1000, 1000, {{size - 1000, 1000}}, 0},
        {"across the end", size - 200, 1000, {{size - 200, 200}, {0, 800}}, 800},
        {"longer than the buffer", 400, size + 800, {{400, size - 400}, {0, 400}}, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s->readOffset = c.offset;
        s->PullRenderData(c.pull, 8);
        EXPECT_EQ(takeRegions(&a->renderBlockList, s->buffer), c.regions);
        EXPECT_EQ(s->readOffset, c.after);
        // Clears the queued regions; otherwise they would appear among those of the next case.
        a->FlushRenderData();
    }
    // The first pull after a start hands out nothing; the position and the read offset move by it.
    s->firstPull = 1;
    s->readOffset = 0;
    s->PullRenderData(1600, 8);
    EXPECT_TRUE(IsListEmpty(&a->renderBlockList));
    EXPECT_EQ(s->readOffset, 1600u);
    // The count holds this pull alone, with none of the bytes pulled in the cases above.
    EXPECT_EQ(s->Clock().Snapshot().totalBytes, 1600u);
    s->Guard().Close();
    s->PullRenderData(1000, 8);
    EXPECT_TRUE(IsListEmpty(&a->renderBlockList)) << "a closed stream hands out nothing";
}

TEST_F(WaveStreamTest, PortCopiesWrapAndFreeWhatCaptureReadBack) {
    CUSBAudioWaveStream* capture = open(true, 16);
    ASSERT_NE(capture, nullptr);
    const ULONG size = capture->BufferSize();
    std::vector<UCHAR> out(1000);
    // Multiples of 7 taken as bytes repeat only after 256 positions, so data copied from a nearby
    // wrong offset does not match.
    for (ULONG i = 0; i < size; ++i) capture->buffer[i] = static_cast<UCHAR>(i * 7);
    capture->CopyFrom(out.data(), capture->buffer + size - 200, 1000);
    // Reading hands the space back: the part just copied is queued for the adapter to fill again,
    // split in two where it crosses the end of the buffer.
    EXPECT_EQ(takeRegions(&a->captureRegionList, capture->buffer), (Regions{{size - 200, 200}, {0, 800}}));
    EXPECT_EQ(out[0], static_cast<UCHAR>((size - 200) * 7));
    EXPECT_EQ(out[200], 0u);
    // The last byte comes from offset 799 after the wrap: 799 x 7 = 5593, which is 217 as a byte.
    EXPECT_EQ(out[999], static_cast<UCHAR>(799 * 7));
    a->FlushCaptureBuffers();

    CUSBAudioWaveStream* render = open(false, 16);
    ASSERT_NE(render, nullptr);
    std::vector<UCHAR> in(1000);
    for (ULONG i = 0; i < in.size(); ++i) in[i] = static_cast<UCHAR>(i + 1);
    // The size taken from the capture stream holds here too, since both streams are opened with
    // the same format and rate. Input bytes 1 to 200 fill the end of the buffer, and the 201st
    // lands at offset 0.
    render->CopyTo(render->buffer + size - 200, in.data(), 1000);
    EXPECT_EQ(render->buffer[size - 200], 1u);
    EXPECT_EQ(render->buffer[size - 1], 200u);
    EXPECT_EQ(render->buffer[0], 201u);
    EXPECT_EQ(render->buffer[799], static_cast<UCHAR>(1000));
    // The first byte after the 800 wrapped ones keeps its silence, so the copy did not run on.
    EXPECT_EQ(render->buffer[800], 0u);
    // A destination outside the buffer is not written.
    UCHAR outside[4] = {9, 9, 9, 9};
    render->CopyTo(outside, in.data(), sizeof(outside));
    EXPECT_EQ(outside[0], 9u);
}

}  // namespace
