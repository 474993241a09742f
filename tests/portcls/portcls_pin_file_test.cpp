// Pins as Kernel Streaming files: created relative to the filter's file with a
// KSPIN_CONNECT and its format, intersected through the miniport, driven by
// state and position properties and fed by stream packets on the pin's file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/km/irql.h"
#include "platform/km/ob.h"
#include "platform/portcls/wave_filter.h"
#include "tests/portcls/portcls_fakes.h"

namespace {

using pctest::g_counts;

// The pin ids equal the capture flag that indexes miniport->streams, so the render pin's stream is
// in slot 0 and the capture pin's in slot 1.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 1;

// Zero initialisation leaves PinToHandle null, which makes the connect one to a client and not to
// another pin. Tests that want a refusal start from this record and spoil one field.
KSPIN_CONNECT standardConnect(ULONG pinId) {
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pinId;
    return connect;
}

// The pin create's name; `cut` bytes are taken off its end.
std::u16string pinName(const KSPIN_CONNECT& connect, const KSDATAFORMAT_WAVEFORMATEX& format, size_t cut = 0) {
    // The name is the pin string, a backslash, then the raw connect and format records packed two
    // bytes to a character. The records contain zero bytes, so the name must be handled by length
    // and not as a terminated string.
    std::u16string name(KSSTRING_Pin);
    name += u'\\';
    std::string bytes(reinterpret_cast<const char*>(&connect), sizeof(connect));
    // A format that claims more than its record has is followed by zeros.
    bytes.append(reinterpret_cast<const char*>(&format), std::min<size_t>(format.DataFormat.FormatSize, sizeof(format)));
    // At least a whole format record follows the connect, whatever FormatSize says. With a claim
    // 64 bytes too large, 64 zeros are added; with one below the record's size, only the claimed
    // bytes are copied and the rest is zeros.
    bytes.resize(sizeof(connect) + std::max<size_t>(format.DataFormat.FormatSize, sizeof(format)), '\0');
    // `cut` must not exceed the bytes built so far, since the unsigned subtraction would wrap.
    bytes.resize(bytes.size() - cut);
    // An odd byte count gets one zero more. Without it the halved size below would be one byte
    // short of what memcpy writes.
    if (bytes.size() % 2 != 0) bytes.push_back('\0');
    size_t at = name.size();
    name.resize(at + bytes.size() / 2);
    std::memcpy(name.data() + at, bytes.data(), bytes.size());
    return name;
}

// Works on the started device and open filter of the base fixture. The helpers send real opens and
// device controls through the I/O manager, while notify() reaches around it to move the fake
// hardware.
class PinFileTest : public pctest::OpenFilterTest {
protected:
    // Passing the filter's file object last makes this a relative open, so the name starts at the
    // pin string and carries no device or filter part.
    NTSTATUS createPin(const std::u16string& name, HANDLE* pin) {
        return io().openFile(fdo, name, FILE_ALL_ACCESS, pin, 0, filter);
    }
    // Opens with stereo, 16 bits and 48000 Hz, a format both pins accept. A failure is recorded
    // but still returns null, so callers assert on the handle before using it.
    HANDLE openPin(ULONG pinId) {
        HANDLE pin = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, createPin(pinName(standardConnect(pinId), pctest::pcmFormat(2, 16, 48000)), &pin));
        return pin;
    }
    // The property request is the input buffer and the value is the output buffer, for a set as
    // well as a get. The verb in Flags alone tells the direction.
    NTSTATUS pinProperty(HANDLE pin, const GUID& set, ULONG id, ULONG verb, void* value, ULONG length,
                         ULONG_PTR* information = nullptr) {
        KSPROPERTY request{};
        request.Set = set;
        request.Id = id;
        request.Flags = verb;
        ULONG_PTR ignored = 0;
        return io().deviceControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), value, length,
                                  information != nullptr ? information : &ignored);
    }
    NTSTATUS setState(HANDLE pin, KSSTATE state) {
        return pinProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, &state,
                           sizeof(state));
    }
    KSAUDIO_POSITION position(HANDLE pin) {
        KSAUDIO_POSITION result{};
        EXPECT_EQ(STATUS_SUCCESS, pinProperty(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET,
                                              &result, sizeof(result)));
        return result;
    }
    // The header travels in the output buffer and is updated in place, so it is copied to `out`
    // after the call. FrameExtent is the room behind Data. DataUsed is the count to play for a
    // write and starts at 0 for a read, where the answer fills it in.
    NTSTATUS stream(HANDLE pin, bool write, void* data, ULONG bytes, ULONG_PTR* moved, KSSTREAM_HEADER* out = nullptr) {
        KSSTREAM_HEADER header{};
        header.Size = sizeof(header);
        header.FrameExtent = bytes;
        header.DataUsed = write ? bytes : 0;
        header.Data = data;
        NTSTATUS status = io().deviceControl(pin, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
                                             &header, sizeof(header), moved);
        if (out != nullptr) *out = header;
        return status;
    }
    // Needs the pin to be open, since the stream pointer is raw and cleared when the stream ends.
    // The position is stored before the notification so that the service it causes finds the new
    // value. The IRQL is raised because streams notify from DISPATCH_LEVEL, and it drops again
    // when the scope ends.
    void notify(bool capture, ULONG position) {
        pctest::CFakeStream* s = miniport->streams[capture ? 1 : 0];
        s->position = position;
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }

};

// Every refused name here must fail without a NewStream call. Most cases differ from a valid
// create in one respect, so the expected status points at the check that refused it.
TEST_F(PinFileTest, APinCreateIsCheckedBeforeTheMiniportMakesAStream) {
    auto format = pctest::pcmFormat(2, 16, 48000);
    KSPIN_CONNECT toAnotherPin = standardConnect(kRenderPin);
    // The filter's handle serves merely as a value that is not null; a pin connected to any other
    // pin is refused.
    toAnotherPin.PinToHandle = filterHandle;
    KSPIN_CONNECT looped = standardConnect(kRenderPin);
    looped.Interface.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING;
    KSDATAFORMAT_WAVEFORMATEX oversized = format;
    oversized.DataFormat.FormatSize = sizeof(format) + 64;  // claims more than the name carries
    KSDATAFORMAT_WAVEFORMATEX undersized = format;
    undersized.DataFormat.FormatSize = sizeof(KSDATAFORMAT) - 8;
    std::u16string wrongString = pinName(standardConnect(kRenderPin), format);
    // One changed character keeps the length and all the bytes behind the string, so only the
    // comparison of the string can refuse this name.
    wrongString[1] = u'0';
    struct Case {
        const char* what;
        std::u16string name;
        NTSTATUS expected;
    };
    // Cutting 64 bytes from the oversized name removes just the zeros pinName added, so the whole
    // record is there but its FormatSize claims 64 bytes more. A cut of 2 drops the last character
    // of an otherwise valid name.
    const Case cases[] = {
        {"the pin string alone", std::u16string(KSSTRING_Pin) + u"\\", STATUS_INVALID_PARAMETER},
        {"another name", wrongString, STATUS_OBJECT_NAME_NOT_FOUND},
        {"connect without its format", pinName(standardConnect(kRenderPin), format, sizeof(format)),
         STATUS_INVALID_PARAMETER},
        {"a format cut short", pinName(standardConnect(kRenderPin), format, 2), STATUS_INVALID_PARAMETER},
        {"a format larger than sent", pinName(standardConnect(kRenderPin), oversized, 64), STATUS_INVALID_PARAMETER},
        {"a format smaller than its header", pinName(standardConnect(kRenderPin), undersized),
         STATUS_INVALID_PARAMETER},
        {"a connection to another filter's pin", pinName(toAnotherPin, format), STATUS_NOT_SUPPORTED},
        {"looped streaming", pinName(looped, format), STATUS_NO_MATCH},
        {"no such pin", pinName(standardConnect(7), format), STATUS_INVALID_PARAMETER},
        {"a format outside the ranges", pinName(standardConnect(kRenderPin), pctest::pcmFormat(2, 16, 44100)),
         STATUS_NO_MATCH},
    };
    // The handle starts null for each case, so the second check shows that a refused create hands
    // none out.
    for (const Case& c : cases) {
        HANDLE pin = nullptr;
        EXPECT_EQ(c.expected, createPin(c.name, &pin)) << c.what;
        EXPECT_EQ(nullptr, pin) << c.what;
    }
    // A format in the ranges that the miniport's intersection refuses.
    miniport->intersectionStatus = STATUS_NO_MATCH;
    HANDLE pin = nullptr;
    EXPECT_EQ(STATUS_NO_MATCH, createPin(pinName(standardConnect(kRenderPin), format), &pin));
    // The counter has run since the start of the test, so 0 covers the whole table as well as the
    // intersection refused just now.
    EXPECT_EQ(0, g_counts.newStreams);
    miniport->intersectionStatus = STATUS_SUCCESS;

    // A pin is made on the filter's file only, not relative to another pin.
    pin = openPin(kRenderPin);
    ASSERT_NE(nullptr, pin);
    PFILE_OBJECT pinFile = nullptr;
    // A relative open takes a file object and not a handle, so the pin's own is referenced here.
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(pin, 0, *IoFileObjectType, KernelMode,
                                                        reinterpret_cast<PVOID*>(&pinFile), nullptr));
    HANDLE nested = nullptr;
    // The same name would be valid on the filter's file; only the file it is relative to is wrong.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              io().openFile(fdo, pinName(standardConnect(kCapturePin), format), FILE_ALL_ACCESS, &nested, 0, pinFile));
    // This reference has to go before the handle is closed. While it is held the file object lives
    // on, and the stream would not yet be destroyed at the check below.
    ObDereferenceObject(pinFile);
    ZwClose(pin);
    EXPECT_EQ(1, g_counts.streamsDestroyed);  // closing the file closed the pin
}

TEST_F(PinFileTest, StateFormatAndPositionAreThePinsProperties) {
    HANDLE pin = openPin(kRenderPin);
    ASSERT_NE(nullptr, pin);
    pctest::CFakeStream* s = miniport->streams[0];
    // Starts as RUN so that reading STOP proves the get wrote the value.
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(STATUS_SUCCESS, pinProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                          KSPROPERTY_TYPE_GET, &state, sizeof(state)));
    EXPECT_EQ(KSSTATE_STOP, state);
    ASSERT_EQ(STATUS_SUCCESS, setState(pin, KSSTATE_RUN));
    // One request from STOP to RUN reaches the miniport's stream as three moves, because the
    // states between are passed through in order.
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), s->states);

    KSDATAFORMAT_WAVEFORMATEX format{};
    ULONG_PTR length = 0;
    // With no buffer the get answers the size it needs, and the caller asks again with that much
    // room.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, pinProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                                  KSPROPERTY_TYPE_GET, nullptr, 0, &length));
    EXPECT_EQ(sizeof(format), length);
    EXPECT_EQ(STATUS_SUCCESS, pinProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                          KSPROPERTY_TYPE_GET, &format, sizeof(format)));
    EXPECT_EQ(48000u, format.WaveFormatEx.nSamplesPerSec);

    // The position counts bytes played since the pin left STOP, across the
    // buffer's end and between services.
    EXPECT_EQ(0u, position(pin).PlayOffset);
    // Traced with the buffer of 1920 bytes: a service at 1500 gives 1500. Position 300 is behind
    // that, so the buffer has wrapped and the count is 1920 + 300 = 2220, even before a service.
    // The service at 600 then gives 2520.
    notify(false, 1500);
    EXPECT_EQ(1500u, position(pin).PlayOffset);
    s->position = 300;  // moved on, not yet serviced
    EXPECT_EQ(pctest::kStreamBufferSize + 300, position(pin).PlayOffset);
    notify(false, 600);
    EXPECT_EQ(pctest::kStreamBufferSize + 600, position(pin).PlayOffset);

    ASSERT_EQ(STATUS_SUCCESS, setState(pin, KSSTATE_STOP));
    s->position = 0;
    ASSERT_EQ(STATUS_SUCCESS, setState(pin, KSSTATE_RUN));
    EXPECT_EQ(0u, position(pin).PlayOffset);  // a new start counts from 0

    struct Case {
        GUID set;
        ULONG id;
        ULONG verb;
        NTSTATUS expected;
    };
    // The first three name properties the pin has, with a verb it does not take. The volume level
    // is not a property of the pin at all, which is answered with a different status.
    const Case refused[] = {
        {KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_SET, STATUS_INVALID_DEVICE_REQUEST},
        {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, STATUS_INVALID_DEVICE_REQUEST},
        {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_BASICSUPPORT,
         STATUS_INVALID_DEVICE_REQUEST},
        {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, STATUS_NOT_FOUND},
    };
    for (const Case& c : refused) {
        KSAUDIO_POSITION value{};
        EXPECT_EQ(c.expected, pinProperty(pin, c.set, c.id, c.verb, &value, sizeof(value))) << c.id;
    }
    ZwClose(pin);
    EXPECT_EQ(1, g_counts.streamsDestroyed);
}

TEST_F(PinFileTest, StreamPacketsFeedAndDrainTheCyclicBuffers) {
    HANDLE render = openPin(kRenderPin);
    HANDLE capture = openPin(kCapturePin);
    ASSERT_NE(nullptr, render);
    ASSERT_NE(nullptr, capture);
    constexpr ULONG size = pctest::kStreamBufferSize;
    // 100 bytes more than the queue takes, so the write succeeds in part: 1920 of 2020 bytes. The
    // pin is still in STOP, so none of them is played and WriteOffset stays at 1920.
    std::vector<UCHAR> data(size + 100, 0x5A);
    ULONG_PTR moved = 0;
    KSSTREAM_HEADER header{};
    // The queue holds one buffer's worth; DataUsed comes back as what it took.
    EXPECT_EQ(STATUS_SUCCESS, stream(render, true, data.data(), size + 100, &moved, &header));
    EXPECT_EQ(size, moved);
    EXPECT_EQ(size, header.DataUsed);
    EXPECT_EQ(size, position(render).WriteOffset);
    // Each pin moves data one way only: a render pin refuses reads and a capture pin refuses
    // writes.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, stream(render, false, data.data(), 4, &moved));
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, stream(capture, true, data.data(), 4, &moved));

    pctest::CFakeStream* s = miniport->streams[1];
    // Bytes count 0 to 255 and start over, so data copied from a wrong offset would show in the
    // comparison.
    std::iota(s->buffer.begin(), s->buffer.end(), 0);
    ASSERT_EQ(STATUS_SUCCESS, setState(capture, KSSTATE_RUN));
    // Makes 700 bytes available to the reads. The first takes 500 of them, and the next gets the
    // 200 that are left, a short read that still succeeds.
    notify(true, 700);
    std::vector<UCHAR> got(size);
    EXPECT_EQ(STATUS_SUCCESS, stream(capture, false, got.data(), 500, &moved, &header));
    EXPECT_EQ(500u, moved);
    EXPECT_EQ(500u, header.DataUsed);
    EXPECT_EQ(STATUS_SUCCESS, stream(capture, false, got.data() + 500, size, &moved));
    EXPECT_EQ(200u, moved);
    EXPECT_EQ(0, std::memcmp(got.data(), s->buffer.data(), 700));

    // Headers are outside input.
    struct Bad {
        // The first three go into the header's Size, FrameExtent and DataUsed. `data` chooses
        // between a real buffer and null, and `length` is the buffer length given to the device
        // control, apart from what the header claims.
        ULONG size, extent, used;
        bool data;
        ULONG length;
    };
    const Bad bad[] = {
        {sizeof(KSSTREAM_HEADER) - 8, 4, 4, true, sizeof(KSSTREAM_HEADER)},  // a header smaller than one
        {sizeof(KSSTREAM_HEADER) * 2, 4, 4, true, sizeof(KSSTREAM_HEADER)},  // larger than the buffer
        {sizeof(KSSTREAM_HEADER), 4, 4, false, sizeof(KSSTREAM_HEADER)},     // no data behind a count
        {sizeof(KSSTREAM_HEADER), 4, 8, true, sizeof(KSSTREAM_HEADER)},      // more used than there is
        {sizeof(KSSTREAM_HEADER), 4, 4, true, sizeof(KSSTREAM_HEADER) - 1},  // the buffer cuts the header
    };
    for (const Bad& b : bad) {
        KSSTREAM_HEADER h{};
        h.Size = b.size;
        h.FrameExtent = b.extent;
        h.DataUsed = b.used;
        h.Data = b.data ? data.data() : nullptr;
        EXPECT_EQ(STATUS_INVALID_PARAMETER,
                  io().deviceControl(render, IOCTL_KS_WRITE_STREAM, nullptr, 0, &h, b.length, &moved))
            << b.size << " " << b.used << " " << b.length;
    }
    ZwClose(render);
    ZwClose(capture);
    EXPECT_EQ(2, g_counts.streamsDestroyed);
}

// The filter's file object and handle are both given up while the pin is open. The pin must still
// change state, and its stream must end with the pin's own handle and not with the filter's.
TEST_F(PinFileTest, APinOutlivesTheFilterHandleItWasCreatedOn) {
    HANDLE pin = openPin(kRenderPin);
    ASSERT_NE(nullptr, pin);
    ObDereferenceObject(filter);
    // The members are cleared as they are given up, so no stale pointer or handle is left in the
    // fixture.
    filter = nullptr;
    ZwClose(filterHandle);
    filterHandle = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, setState(pin, KSSTATE_RUN));
    EXPECT_EQ(0, g_counts.streamsDestroyed);
    ZwClose(pin);
    EXPECT_EQ(1, g_counts.streamsDestroyed);
}

}  // namespace

namespace {

// An open pin vetoes an orderly removal, but cannot prevent a surprise one. After that the pin
// accepts only moves towards STOP and its close.
TEST_F(PinFileTest, OpenPinsHoldTheDeviceAtRemoval) {
    HANDLE pin = openPin(kRenderPin);
    ASSERT_NE(nullptr, pin);
    ASSERT_EQ(STATUS_SUCCESS, setState(pin, KSSTATE_RUN));
    EXPECT_EQ(STATUS_DEVICE_BUSY, send(fdo, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE));
    // The cancel ends the refused query, so the surprise removal below meets a device in normal
    // operation.
    EXPECT_EQ(STATUS_SUCCESS, send(fdo, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE));

    // Gone from under its client: the pin can be stopped and closed, nothing more.
    ASSERT_EQ(STATUS_SUCCESS, send(fdo, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL));
    UCHAR data[16] = {};
    ULONG_PTR moved = 0;
    EXPECT_EQ(STATUS_DEVICE_REMOVED, stream(pin, true, data, sizeof(data), &moved));
    HANDLE second = nullptr;
    EXPECT_EQ(STATUS_DEVICE_REMOVED,
              createPin(pinName(standardConnect(kCapturePin), pctest::pcmFormat(2, 16, 48000)), &second));
    // Going down from RUN to PAUSE works on the missing device, going back up does not, and the
    // refusal leaves the pin able to reach STOP.
    EXPECT_EQ(STATUS_SUCCESS, setState(pin, KSSTATE_PAUSE));
    EXPECT_EQ(STATUS_DEVICE_REMOVED, setState(pin, KSSTATE_RUN));
    EXPECT_EQ(STATUS_SUCCESS, setState(pin, KSSTATE_STOP));
    ZwClose(pin);
    EXPECT_EQ(1, g_counts.streamsDestroyed);
    // The query that was busy before succeeds once the pin is closed, though the fixture's filter
    // file is still open: it is pins that hold the device.
    EXPECT_EQ(STATUS_SUCCESS, send(fdo, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE));
}

}  // namespace
