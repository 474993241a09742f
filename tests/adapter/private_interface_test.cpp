// The private "\asio" interface through real IRPs: every control code in every
// handle state with short, exact and long buffers and unassigned codes; one
// owner per unit; the buffer sizes CREATE_BUFFERS gives and the requests it
// refuses, leaving nothing behind.
#include <cstring>
#include <ostream>
#include <string>

#include "tests/adapter/private_interface_test_support.h"

namespace {

using ua::test::AsioHandle;

// Names the state for SCOPED_TRACE, so a failure inside the state loops says which state it
// belongs to. The switch has no default label; a value outside the enumerators falls through to
// "?".
const char* StateName(AsioHandleState s) {
    switch (s) {
        case AsioHandleState::Closed: return "Closed";
        case AsioHandleState::Opened: return "Opened";
        case AsioHandleState::Owner: return "Owner";
        case AsioHandleState::BuffersCreated: return "BuffersCreated";
        case AsioHandleState::Running: return "Running";
    }
    return "?";
}

// This derived fixture has the same name as its base. The two don't clash because this one lives
// in the unnamed namespace and the base in ua::test.
class PrivateInterfaceTest : public ua::test::PrivateInterfaceTest {};

// ---- The control-code table ---------------------------------------------------------

constexpr ULONG kNoValue = 0xFFFFFFFF;

// Crosses each code with four handle states. For a given state, one handle takes all the queries,
// which must not move it, and then each session code gets a fresh handle, because an accepted code
// does move it. The Closed state comes last, with a context built by hand.
TEST_F(PrivateInterfaceTest, EveryControlCodeInEveryHandleState) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    const ULONG rate = a->currentRate;
    // The rows below send this rate and also expect it back, so the starting point is pinned
    // before anything is derived from it.
    ASSERT_EQ(rate, 44100u);
    // The rate range and a rate change to the current rate are the rate
    // change's to answer; the codes must carry whatever it says.
    RateRange range{};
    // The adapter is asked directly first, and its answers become the expected results of the same
    // requests sent as control codes. The test therefore holds whether or not the unit accepts
    // these calls.
    const NTSTATUS rangeStatus = a->GetSampleRateRange(&range.minRate, &range.maxRate);
    BOOLEAN reconfigured = FALSE;
    const NTSTATUS sameRateStatus = a->SetSampleRate(rate, &reconfigured);

    // One request and its expected outcome. inLength and outLength are the lengths passed to the
    // request, not the size of the local buffers, which is 64 bytes throughout; information is the
    // byte count the IRP must report.
    struct QueryRow {
        const char* name;
        ULONG code;
        ULONG inLength, outLength;
        ULONG input;  // the rate sent (first u32 of the input)
        NTSTATUS status;
        ULONG information;
        ULONG value;  // first u32 of the answer, kNoValue: not checked
    };
    const ULONG dsd = a->dsdNativeSupported;
    const ULONG transferMs = a->tuning.param3;
    // A successful range answer is two ULONGs, 8 bytes; a failed one must report 0 bytes.
    const ULONG rangeInfo = NT_SUCCESS(rangeStatus) ? 8 : 0;
    // Most codes appear with a buffer one byte short, an exact one and a long one; a long buffer
    // must still report just the answer's size. Setting the rate differs: its output is optional,
    // and with room for it 4 bytes are reported even if the rate change fails. The last two rows
    // alter just the transfer method or the access bits of a code, so a match on the function
    // number alone would fail here.
    const QueryRow queries[] = {
        {"rate range, 7 bytes", IOCTL_ASIO_GET_RATE_RANGE, 0, 7, 0, STATUS_INVALID_PARAMETER, 0, kNoValue},
        {"rate range, 8 bytes", IOCTL_ASIO_GET_RATE_RANGE, 0, 8, 0, rangeStatus, rangeInfo, kNoValue},
        {"rate range, 64 bytes", IOCTL_ASIO_GET_RATE_RANGE, 0, 64, 0, rangeStatus, rangeInfo, kNoValue},
        {"format, in 19", IOCTL_ASIO_GET_STREAM_FORMAT, 19, 20, rate, STATUS_INVALID_PARAMETER, 0, kNoValue},
        {"format, out 19", IOCTL_ASIO_GET_STREAM_FORMAT, 20, 19, rate, STATUS_INVALID_PARAMETER, 0, kNoValue},
        {"format, 20/20", IOCTL_ASIO_GET_STREAM_FORMAT, 20, 20, rate, STATUS_SUCCESS, 20, rate},
        {"format, 64/64", IOCTL_ASIO_GET_STREAM_FORMAT, 64, 64, rate, STATUS_SUCCESS, 20, rate},
        {"format, rate the unit cannot run", IOCTL_ASIO_GET_STREAM_FORMAT, 20, 20, 1000, STATUS_INVALID_PARAMETER, 0,
         kNoValue},
        {"rate, 3 bytes", IOCTL_ASIO_GET_SAMPLE_RATE, 0, 3, 0, STATUS_INVALID_PARAMETER, 0, kNoValue},
        {"rate, 4 bytes", IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, 0, STATUS_SUCCESS, 4, rate},
        {"rate, 64 bytes", IOCTL_ASIO_GET_SAMPLE_RATE, 0, 64, 0, STATUS_SUCCESS, 4, rate},
        {"set rate, in 3", IOCTL_ASIO_SET_SAMPLE_RATE, 3, 4, rate, STATUS_INVALID_PARAMETER, 0, kNoValue},
        {"set rate, no output", IOCTL_ASIO_SET_SAMPLE_RATE, 4, 0, rate, sameRateStatus, 0, kNoValue},
        {"set rate, out 4", IOCTL_ASIO_SET_SAMPLE_RATE, 4, 4, rate, sameRateStatus, 4,
         NT_ERROR(sameRateStatus) ? kNoValue : 0},
        {"DSD, 3 bytes", IOCTL_ASIO_GET_DSD_SUPPORT, 0, 3, 0, STATUS_INVALID_PARAMETER, 0, kNoValue},
        {"DSD, 4 bytes", IOCTL_ASIO_GET_DSD_SUPPORT, 0, 4, 0, STATUS_SUCCESS, 4, dsd},
        {"capture ms, 3 bytes", IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS, 0, 3, 0, STATUS_INVALID_PARAMETER, 0, kNoValue},
        {"capture ms, 4 bytes", IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS, 0, 4, 0, STATUS_SUCCESS, 4, transferMs},
        {"capture ms, 64 bytes", IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS, 0, 64, 0, STATUS_SUCCESS, 4, transferMs},
        {"unassigned 0x805", 0x222014, 64, 64, 0, STATUS_INVALID_DEVICE_REQUEST, 0, kNoValue},
        {"past the table", 0x222034, 64, 64, 0, STATUS_INVALID_DEVICE_REQUEST, 0, kNoValue},
        {"rate query, neither-I/O method", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS), 0,
         4, 0, STATUS_INVALID_DEVICE_REQUEST, 0, kNoValue},
        {"acquire, read access", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_READ_ACCESS), 0, 0, 0,
         STATUS_INVALID_DEVICE_REQUEST, 0, kNoValue},
    };

    // Session codes: the status and next state per state, UNSUCCESSFUL and no
    // change wherever the code's state is not the handle's.
    struct SessionCode {
        const char* name;
        ULONG code;
        AsioHandleState from, to;
    };
    // The six codes walk a chain up from Opened to Running and back down. Each has exactly one
    // starting state, so of the 24 pairs tried below 6 succeed and 18 must be refused.
    const SessionCode sessionCodes[] = {
        {"ACQUIRE", IOCTL_ASIO_ACQUIRE, AsioHandleState::Opened, AsioHandleState::Owner},
        {"CREATE_BUFFERS", IOCTL_ASIO_CREATE_BUFFERS, AsioHandleState::Owner, AsioHandleState::BuffersCreated},
        {"START", IOCTL_ASIO_START, AsioHandleState::BuffersCreated, AsioHandleState::Running},
        {"STOP", IOCTL_ASIO_STOP, AsioHandleState::Running, AsioHandleState::BuffersCreated},
        {"DISPOSE_BUFFERS", IOCTL_ASIO_DISPOSE_BUFFERS, AsioHandleState::BuffersCreated, AsioHandleState::Owner},
        {"RELEASE", IOCTL_ASIO_RELEASE, AsioHandleState::Owner, AsioHandleState::Opened},
    };
    // Closed is left out because an open handle can't be brought to it through reach; it is tested
    // separately at the end.
    const AsioHandleState states[] = {AsioHandleState::Opened, AsioHandleState::Owner,
                                      AsioHandleState::BuffersCreated, AsioHandleState::Running};
    // A valid request, 256 frames in both directions, so that a refusal of CREATE_BUFFERS in the
    // session loop can come from the handle's state and not from its contents.
    const AsioCreateBuffersRequest buffers{256, 1, 1, 0, 0};

    for (AsioHandleState state : states) {
        SCOPED_TRACE(StateName(state));
        AsioHandle& h = openHandle();
        reach(h, state);
        // A fatal assertion inside a helper returns from that helper alone. Without this check the
        // rows would run on a handle that is not in the state named by the trace.
        if (HasFatalFailure()) return;
        for (const QueryRow& q : queries) {
            SCOPED_TRACE(q.name);
            UCHAR in[64] = {};
            UCHAR out[64];
            // The pattern marks bytes the driver did not write. A zero fill would hide a stray
            // zero written past the answer.
            std::memset(out, 0xA5, sizeof(out));
            std::memcpy(in, &q.input, sizeof(q.input));
            // Starts at a value no row expects, so a request that leaves the count unset is
            // caught.
            ULONG_PTR information = 99;
            EXPECT_EQ(control(h, q.code, in, q.inLength, out, q.outLength, &information), q.status);
            EXPECT_EQ(information, q.information);
            ULONG value = 0;
            std::memcpy(&value, out, sizeof(value));
            if (q.value != kNoValue) {
                EXPECT_EQ(value, q.value);
            }
            // Nothing beyond the answer reaches the caller, nothing at all on an error.
            const ULONG untouchedFrom = NT_ERROR(q.status) ? 0 : q.information;
            // With buffered I/O the system copies Information bytes back unless the status is an
            // error. A failing set-rate request can therefore report 4 bytes and still leave the
            // caller's buffer untouched, which is why the check starts at byte 0 for errors.
            for (ULONG i = untouchedFrom; i < sizeof(out); ++i) ASSERT_EQ(out[i], 0xA5) << "byte " << i;
            EXPECT_EQ(h.state(), state);
        }
        {
            SCOPED_TRACE("format of the built-in unit");
            // The same entry is input and output. Only the rate is filled in, so the channel and
            // bit counts compared below must come from the driver.
            RateEntry e{rate, 0, 0, 0, 0};
            ASSERT_EQ(control(h, IOCTL_ASIO_GET_STREAM_FORMAT, &e, sizeof(e), &e, sizeof(e)), STATUS_SUCCESS);
            EXPECT_EQ(e.playbackChannels, 2u);
            EXPECT_EQ(e.playbackBits, 32u);
            EXPECT_EQ(e.captureChannels, 2u);
            EXPECT_EQ(e.captureBits, 32u);
        }
        {
            SCOPED_TRACE("CREATE_BUFFERS of 17 bytes");
            // Shows the order of the checks: the state is judged before the length. The short
            // request is an invalid parameter for the owner, but plain UNSUCCESSFUL in the other
            // three states.
            EXPECT_EQ(control(h, IOCTL_ASIO_CREATE_BUFFERS, &buffers, 17),
                      state == AsioHandleState::Owner ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL);
            EXPECT_EQ(h.state(), state);
        }
        // The handle is closed from whatever state it is in, Running included, with no STOP,
        // DISPOSE_BUFFERS or RELEASE first. Closing alone must end the session, otherwise the next
        // handle could not acquire the unit.
        closeHandle(h);
        expectNoSession(a);

        for (const SessionCode& c : sessionCodes) {
            SCOPED_TRACE(c.name);
            AsioHandle& s = openHandle();
            reach(s, state);
            if (HasFatalFailure()) return;
            // CREATE_BUFFERS is the one session code sent with input; the others go out with
            // length 0 although the pointer is passed.
            const ULONG inLength = c.code == IOCTL_ASIO_CREATE_BUFFERS ? sizeof(buffers) : 0;
            const bool allowed = c.from == state;
            EXPECT_EQ(control(s, c.code, &buffers, inLength), allowed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
            EXPECT_EQ(s.state(), allowed ? c.to : state);
            closeHandle(s);
            expectNoSession(a);
        }
    }

    // A context whose handle is closing takes no session code.
    AsioFileContext closed{kAsioFileContextTag, a, AsioHandleState::Closed};
    for (const SessionCode& c : sessionCodes) {
        SCOPED_TRACE(std::string("Closed, ") + c.name);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        PIRP irp = IoBuildDeviceIoControlRequest(c.code, fdo(), const_cast<AsioCreateBuffersRequest*>(&buffers),
                                                 sizeof(buffers), nullptr, 0, FALSE, &event, &status);
        ASSERT_NE(irp, nullptr);
        // IoCallDriver would normally advance the stack location. The adapter is called directly
        // here, so the test does it, making the request's parameters the current location that the
        // driver reads.
        IoSetNextIrpStackLocation(irp);
        EXPECT_EQ(a->AsioDeviceControl(&closed, fdo(), irp), STATUS_UNSUCCESSFUL);
        // After the refusal the IRP is still the caller's to finish, so the test sets the status
        // and completes it, as a dispatch routine would.
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        EXPECT_EQ(closed.state, AsioHandleState::Closed);
    }
    expectNoSession(a);
}

// Ownership belongs to the unit, while the state belongs to each handle. The second handle is in
// the right state for ACQUIRE and is told BUSY; its other codes fail with UNSUCCESSFUL because it
// never left Opened.
TEST_F(PrivateInterfaceTest, ASecondHandleIsRefusedAsBusyUntilTheOwnerCloses) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& first = openHandle();
    AsioHandle& second = openHandle();
    ASSERT_EQ(control(first, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(control(second, IOCTL_ASIO_ACQUIRE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(second.state(), AsioHandleState::Opened);
    // The first handle's session stays its own: the second cannot touch it.
    ASSERT_EQ(createBuffers(first, 256, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(createBuffers(second, 256, 1, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(control(second, IOCTL_ASIO_RELEASE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(control(second, IOCTL_ASIO_ACQUIRE), STATUS_DEVICE_BUSY);
    // The owner closes with its buffers still created. That must clear the owner flag without an
    // explicit RELEASE, so the waiting handle can acquire the unit next.
    closeHandle(first);
    EXPECT_EQ(a->asioTransport.ownerFlag, 0);
    EXPECT_EQ(control(second, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(second.state(), AsioHandleState::Owner);
    // Released, it can be acquired again, and a released handle's release is refused.
    EXPECT_EQ(control(second, IOCTL_ASIO_RELEASE), STATUS_SUCCESS);
    EXPECT_EQ(control(second, IOCTL_ASIO_RELEASE), STATUS_UNSUCCESSFUL);
    AsioHandle& third = openHandle();
    // The second handle is still open but has released the unit, so releasing is enough to let
    // another handle in.
    EXPECT_EQ(control(third, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
}

TEST_F(PrivateInterfaceTest, AnyNameButAsioIsNotTheInterfaces) {
    bringUpRouted(platform::usb::builtInUnit());
    HANDLE handle = nullptr;
    // Near misses: one character longer, one shorter, empty, a trailing backslash, and no leading
    // backslash. The name must match as a whole, not by prefix.
    for (const char16_t* name : {u"\\asio2", u"\\asi", u"", u"\\asio\\", u"asio"}) {
        EXPECT_FALSE(NT_SUCCESS(machine().io().openFile(fdo(), name, FILE_READ_DATA, &handle)))
            << std::string(name, name + std::char_traits<char16_t>::length(name));
    }
    // The wave subdevice's name is the framework's: its filter opens, not the private interface.
    ASSERT_EQ(machine().io().openFile(fdo(), u"\\wave_44100", FILE_READ_DATA, &handle), STATUS_SUCCESS);
    PVOID object = nullptr;
    // The handle is turned into its file object to look at the context stored there. This takes a
    // reference of its own, which is dropped separately from closing the handle.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    const auto* context = static_cast<const AsioFileContext*>(static_cast<PFILE_OBJECT>(object)->FsContext2);
    // The tag is what tells a private handle from the framework's. A null context is accepted too,
    // and is tested first so that the tag is not read through it.
    EXPECT_TRUE(context == nullptr || context->tag != kAsioFileContextTag);
    ObDereferenceObject(object);
    ZwClose(handle);
    // The comparison ignores case. Each handle is closed before the next open.
    for (const char16_t* name : {u"\\asio", u"\\ASIO", u"\\AsIo"}) {
        ASSERT_EQ(machine().io().openFile(fdo(), name, FILE_READ_DATA, &handle), STATUS_SUCCESS);
        ZwClose(handle);
    }
}

// ---- CREATE_BUFFERS -------------------------------------------------------------------

TEST_F(PrivateInterfaceTest, CreateBuffersSizesTheRingsForTheSession) {
    struct Case {
        const char* name;
        AsioCreateBuffersRequest request;
        ULONG captureBytes, playbackBytes;  // ring sizes
        ULONG playbackLevel;                 // idle bytes held ahead of the first WRITE
        UCHAR fill;
    };
    // 2 x 32-bit frames at 44100 Hz; param1 ms per render transfer.
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    // Frames per millisecond, rounded up, times the milliseconds per transfer: (44100 + 999) /
    // 1000 = 45, so 45 frames for each millisecond of param1.
    const ULONG perTransfer = (44100 + 999) / 1000 * a->tuning.param1;
    // Rings hold three buffers. With capture on, 256 frames give 768 frames of 8 bytes, 6144
    // bytes, and a duplex session starts with one buffer, 2048 bytes, already queued for playback.
    // Playback alone starts empty and takes three times the larger of the buffer and a transfer:
    // 32 frames is below a transfer, 4096 is above one. The margin of 250 changes neither ring nor
    // level.
    const Case cases[] = {
        {"duplex, 256 frames", {256, 1, 1, 0, 0}, 768 * 8, 768 * 8, 256 * 8, 0x00},
        {"capture only", {256, 1, 0, 0, 0}, 768 * 8, 0, 0, 0x00},
        {"playback only, one transfer above the buffer", {32, 0, 1, 0, 0}, 0, 3 * perTransfer * 8, 0, 0x00},
        {"playback only, buffer above a transfer", {4096, 0, 1, 0, 0}, 0, 3 * 4096 * 8, 0, 0x00},
        {"duplex, 64 frames, margin beyond 100", {64, 1, 1, 250, 0}, 192 * 8, 192 * 8, 64 * 8, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioHandle& h = openHandle();
        ASSERT_EQ(control(h, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(control(h, IOCTL_ASIO_CREATE_BUFFERS, &c.request, sizeof(c.request)), STATUS_SUCCESS);
        const usbaudio::FifoState capture = a->asioTransport.captureRing.Snapshot();
        const usbaudio::FifoState playback = a->asioTransport.playbackRing.Snapshot();
        EXPECT_EQ(capture.size, c.captureBytes);
        EXPECT_EQ(playback.size, c.playbackBytes);
        EXPECT_EQ(playback.level, c.playbackLevel);
        // A direction that is not enabled has a ring of size 0, and its fill byte is not checked.
        if (capture.size != 0) {
            EXPECT_EQ(capture.fillByte, c.fill);
        }
        if (playback.size != 0) {
            EXPECT_EQ(playback.fillByte, c.fill);
        }
        // Creating the buffers reserves each enabled direction once, and leaves the other one
        // free.
        EXPECT_EQ(a->captureUsers, c.request.captureEnabled != 0 ? 1u : 0u);
        EXPECT_EQ(a->renderUsers, c.request.playbackEnabled != 0 ? 1u : 0u);
        EXPECT_EQ(a->asioTransport.dsdMode, c.request.dsdMode);
        closeHandle(h);
        expectNoSession(a);
    }
}

TEST_F(PrivateInterfaceTest, RefusedCreateBuffersLeavesNothingBehind) {
    struct Case {
        const char* name;
        // A function instead of a finished description, so each case builds its own unit.
        platform::usb::UnitDescription (*unit)();
        AsioCreateBuffersRequest request;
        NTSTATUS status;
    };
    // Malformed requests give INVALID_PARAMETER; well-formed ones the unit can't serve give
    // INVALID_DEVICE_REQUEST. In the bytes case, 3 x 0x20000000 = 0x60000000 frames still fits in
    // 32 bits, but at 8 bytes a frame it becomes 0x300000000. In the playback-only case, 3 x
    // 0x7FFFFFFF is already too large as a frame count.
    const Case cases[] = {
        {"no frames", platform::usb::builtInUnit, {0, 1, 1, 0, 0}, STATUS_INVALID_PARAMETER},
        {"no direction", platform::usb::builtInUnit, {256, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {"DSD mode 2", platform::usb::builtInUnit, {256, 1, 1, 0, 2}, STATUS_INVALID_PARAMETER},
        {"capture on a render-only unit", platform::usb::uac2RenderOnly, {256, 1, 0, 0, 0},
         STATUS_INVALID_DEVICE_REQUEST},
        {"playback on a capture-only unit", platform::usb::uac2CaptureOnly, {256, 0, 1, 0, 0},
         STATUS_INVALID_DEVICE_REQUEST},
        {"DSD on a unit without it", platform::usb::uac2DuplexOneClock, {256, 1, 1, 0, 1},
         STATUS_INVALID_DEVICE_REQUEST},
        // Three buffers of 0x55555556 frames wrap to 2 frames in 32 bits.
        {"rings beyond 32 bits (wrapping frames)", platform::usb::builtInUnit, {0x55555556, 1, 1, 0, 0},
         STATUS_INVALID_PARAMETER},
        {"rings beyond 32 bits (bytes)", platform::usb::builtInUnit, {0x20000000, 1, 0, 0, 0},
         STATUS_INVALID_PARAMETER},
        {"playback-only ring beyond 32 bits", platform::usb::builtInUnit, {0x7FFFFFFF, 0, 1, 0, 0},
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUSBAudioAdapter* a = bringUpRouted(c.unit());
        AsioHandle& h = openHandle();
        ASSERT_EQ(control(h, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
        EXPECT_EQ(control(h, IOCTL_ASIO_CREATE_BUFFERS, &c.request, sizeof(c.request)), c.status);
        // A refusal keeps the handle as owner, so the client can correct its request without
        // acquiring again.
        EXPECT_EQ(h.state(), AsioHandleState::Owner);
        EXPECT_EQ(a->asioTransport.captureRing.Size(), 0u);
        EXPECT_EQ(a->asioTransport.playbackRing.Size(), 0u);
        EXPECT_EQ(a->captureUsers, 0u);
        EXPECT_EQ(a->renderUsers, 0u);
        EXPECT_EQ(a->exclusiveReservation, 0u);
        // The refusal costs nothing: a sound request on the handle succeeds.
        const AsioCreateBuffersRequest sound{256, a->audioFunction.captureInterface != nullptr ? 1u : 0u,
                                             a->audioFunction.renderInterface != nullptr ? 1u : 0u, 0, 0};
        EXPECT_EQ(control(h, IOCTL_ASIO_CREATE_BUFFERS, &sound, sizeof(sound)), STATUS_SUCCESS);
        closeHandle(h);
        // The next case brings up another unit in the same fixture, so this one is taken down
        // completely first: the handles are dropped, the adapter is shut down, and then the routed
        // setup is removed.
        handles_.clear();
        drive([a] {
            a->Shutdown();
            return STATUS_SUCCESS;
        });
        tearDownRouted();
    }
}

TEST_F(PrivateInterfaceTest, WithoutACurrentRateARateChangeSetsTheRateTheSessionRunsAt) {
    // A device key holding 0 leaves the unit without a current rate.
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit(), DO_DIRECT_IO, 0u);
    ASSERT_EQ(a->currentRate, 0u);
    AsioHandle& h = openHandle();
    ULONG value = 99;
    ULONG_PTR information = 0;
    EXPECT_EQ(control(h, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &value, sizeof(value), &information),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    const ULONG unsupported = 1000;
    value = 99;
    EXPECT_EQ(control(h, IOCTL_ASIO_SET_SAMPLE_RATE, &unsupported, 4, &value, 4, &information),
              STATUS_INVALID_PARAMETER);
    // The rate is refused, yet the 4 bytes of the flag are still reported, as in the set-rate rows
    // of the control-code table. The refused rate must not be left pending either.
    EXPECT_EQ(information, 4u);
    EXPECT_EQ(a->pendingRate, 0u);
    const ULONG rate = 48000;
    value = 99;
    EXPECT_EQ(control(h, IOCTL_ASIO_SET_SAMPLE_RATE, &rate, 4, &value, 4, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 4u);
    EXPECT_EQ(value, 0u) << "the reconfigured flag";
    // The new rate is held as pending and the flag stays 0. It is this pending rate that the ring
    // size below depends on.
    EXPECT_EQ(a->pendingRate, rate);
    // The session's rings are sized at that rate.
    ASSERT_EQ(control(h, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(createBuffers(h, 32, 0, 1), STATUS_SUCCESS);
    // 48000 Hz is 48 frames per millisecond, so a transfer exceeds the 32-frame buffer and decides
    // the size. With param1 at 1 the ring would be 3 x 48 x 8 = 1152 bytes; sized by the buffer
    // alone it would be 768.
    EXPECT_EQ(a->asioTransport.playbackRing.Size(), 3 * 48 * a->tuning.param1 * 8);
}

// A DSD session needs the whole unit, so a single reserved direction is enough to refuse it. The
// same request is made twice, before and after that reservation is released.
TEST_F(PrivateInterfaceTest, ADsdSessionTakesTheUnitAloneAndIdlesAtTheDsdByte) {
    // Native mode runs the unit's clock at the DSD rates only.
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit(), DO_DIRECT_IO, 88200);
    ASSERT_EQ(a->currentRate, 88200u);
    ASSERT_EQ(a->dsdNativeSupported, 1u);
    // An open Windows render stream holds its direction.
    ASSERT_EQ(a->ReserveStreams(FALSE, TRUE, FALSE), STATUS_SUCCESS);
    AsioHandle& h = openHandle();
    ASSERT_EQ(control(h, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(createBuffers(h, 64, 1, 1, 0, 1), STATUS_DEVICE_BUSY);
    EXPECT_EQ(a->asioTransport.playbackRing.Size(), 0u);
    EXPECT_EQ(a->exclusiveReservation, 0u);
    // The count of 1 is the earlier reservation: the refused request neither added its own nor
    // dropped the one it found.
    EXPECT_EQ(a->renderUsers, 1u);
    ASSERT_EQ(a->ReleaseStreams(FALSE, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(createBuffers(h, 64, 1, 1, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(a->exclusiveReservation, 1u);
    EXPECT_EQ(a->asioTransport.dsdMode, 1u);
    const usbaudio::FifoState capture = a->asioTransport.captureRing.Snapshot();
    const usbaudio::FifoState playback = a->asioTransport.playbackRing.Snapshot();
    // DSD rings are sized as in PCM duplex: three buffers of 64 frames, with one of them queued
    // ahead for playback. What differs is the fill byte, which is 0x00 in the PCM cases.
    EXPECT_EQ(capture.size, 192u * 8);
    EXPECT_EQ(playback.size, 192u * 8);
    EXPECT_EQ(playback.level, 64u * 8);
    EXPECT_EQ(capture.fillByte, kDsdIdleByte);
    EXPECT_EQ(playback.fillByte, kDsdIdleByte);
    // Disposing returns the unit to PCM.
    ASSERT_EQ(control(h, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
    EXPECT_EQ(a->asioTransport.dsdMode, 0u);
    EXPECT_EQ(a->exclusiveReservation, 0u);
    // Walks the whole list, since the session used both directions and an interface left in native
    // mode would affect the PCM stream that follows.
    for (AudioStreamingInterface* s = a->audioFunction.streamingInterfaces; s != nullptr; s = s->next) {
        EXPECT_EQ(s->nativeMode, 0u);
    }
}

}  // namespace
