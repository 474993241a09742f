// The adapter object: creation and reference counting, the interface query,
// Init in order on catalogue units with its failure paths leaking nothing,
// power state changes and the small members.
#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/device_values.h"
#include "kernel/adapter/dump_selector.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/filter_builder.h"
#include "platform/km/registry.h"
#include "platform/portcls/ksmedia.h"
#include "tests/adapter/adapter_test_support.h"

namespace {

using ua::test::AdapterTest;
using ua::test::requestOf;

// Standard USB request code of SET_INTERFACE. The power test pairs it with request type 0x01
// (standard, to an interface) to pick alternate setting changes out of the control transfers
// recorded at a port.
constexpr UCHAR kSetInterface = 0x0B;

TEST_F(AdapterTest, CreateHandsOutOneReferenceAndTheLastReleaseFreesThePool) {
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, nullptr, NonPagedPool), STATUS_SUCCESS);
    // The class has more than one COM interface as a base, so a direct cast down from IUnknown
    // would be ambiguous. The middle step names the base that was asked for in the creation call.
    auto* adapter = static_cast<CUSBAudioAdapter*>(static_cast<IUSBAudioAdapter*>(unknown));
    EXPECT_EQ(adapter->GetReferenceCount(), 1);
    EXPECT_EQ(pool().outstandingCount(platform::kPortClassObjectTag), 1u);
    EXPECT_EQ(adapter->PrivateRequestGuard.closing, 1u);  // closed until Init
    // Release returns the remaining count, so 0 means the object is gone. Both tags are then
    // checked: one covers the object itself, the other what the driver allocated for it.
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(pool().outstandingCount(platform::kPortClassObjectTag), 0u);
    EXPECT_EQ(pool().outstandingCount(USBAUDIO_POOL_TAG), 0u);

    // Only a non-null value is needed here. It does not point to a COM object, so creation has to
    // refuse it without calling through it.
    PUNKNOWN outer = reinterpret_cast<PUNKNOWN>(&unknown);
    EXPECT_EQ(CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, outer, NonPagedPool), STATUS_INVALID_PARAMETER);
    // The variable still held the pointer of the freed adapter, so null here shows that the
    // refused call cleared its output.
    EXPECT_EQ(unknown, nullptr);
    pool().failAllocationsWithTag(platform::kPortClassObjectTag);
    EXPECT_EQ(CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, nullptr, NonPagedPool),
              STATUS_INSUFFICIENT_RESOURCES);
    pool().clearFaults();
}

TEST_F(AdapterTest, QueryGivesEachInterfaceWithOneReferenceAndDsdOnlyWhenSupported) {
    for (ULONG dsd : {0u, 1u}) {
        SCOPED_TRACE(dsd);
        CUSBAudioAdapter* adapter = create();
        // Set by hand because Init is not run here; the query has to read the field at the time of
        // the call.
        adapter->dsdNativeSupported = dsd;
        struct Case {
            const IID* id;
            bool served;
        } cases[] = {{&IID_IUnknown, true},
                     {&IID_IUSBAudioAdapter, true},
                     {&IID_IAdapterPowerManagement, true},
                     {&IID_IUSBAudioTimingCallback, true},
                     {&IID_IUSBAudioDsdControl, dsd != 0},
                     {&IID_IUSBAudioMiniportCallback, false}};
        for (const Case& c : cases) {
            // A non-null start value, so that the null expected for a refused identifier can only
            // have been written by the query.
            PVOID object = reinterpret_cast<PVOID>(1);
            const NTSTATUS status = adapter->NonDelegatingQueryInterface(*c.id, &object);
            if (c.served) {
                ASSERT_EQ(status, STATUS_SUCCESS);
                // One reference from creation and one from the query. The Release below takes the
                // count back to 1, so each case starts from the same state.
                EXPECT_EQ(adapter->GetReferenceCount(), 2);
                // Every interface forwards to the one count.
                EXPECT_EQ(static_cast<PUNKNOWN>(object)->Release(), 1u);
            } else {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(object, nullptr);
                EXPECT_EQ(adapter->GetReferenceCount(), 1);
            }
        }
        // The query must return the address of the requested base within the object. Returning
        // another base's address would make callers use the wrong function table. The lambda
        // releases before it returns, which leaves p valid for comparing because the fixture still
        // holds its own reference.
        IAdapterPowerManagement* power = adapter;
        EXPECT_EQ(static_cast<PVOID>(power), [&] {
            PVOID p = nullptr;
            adapter->NonDelegatingQueryInterface(IID_IAdapterPowerManagement, &p);
            static_cast<PUNKNOWN>(p)->Release();
            return p;
        }());
        // Ends this pass's adapter before the next pass creates another one.
        release();
    }
}

TEST_F(AdapterTest, InitOnTheBuiltInUnitSetsUpEverythingInOrder) {
    const ULONG port = plug(platform::usb::builtInUnit());
    CUSBAudioAdapter* adapter = create();
    ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);

    EXPECT_EQ(adapter->powerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(adapter->PrivateRequestGuard.closing, 0u);
    EXPECT_EQ(adapter->duplexUnit, 1);
    EXPECT_EQ(adapter->currentRate, 44100u);
    ULONG stored = 0;
    EXPECT_EQ(ReadDeviceRegistryDword(pdo(port), kSampleRateValueName, &stored), STATUS_SUCCESS);
    EXPECT_EQ(stored, 44100u);
    EXPECT_GT(adapter->filterDescriptor.PinCount, 0u);
    EXPECT_EQ(adapter->GetFilterDescriptor(), &adapter->filterDescriptor);
    // The unit accepts the vendor request: the probe decides, and is not stored.
    EXPECT_EQ(adapter->dsdNativeSupported, 1u);
    ULONG dsdValue = 0;
    EXPECT_EQ(ReadDeviceRegistryDword(pdo(port), kDsdNativeModeSupportedValueName, &dsdValue),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // Tuning key absent: 8, 8, 1, 8.
    EXPECT_EQ(adapter->tuning.param1, 8u);
    EXPECT_EQ(adapter->tuning.param2, 8u);
    EXPECT_EQ(adapter->tuning.param3, 1u);
    EXPECT_EQ(adapter->tuning.param4, 8u);
    EXPECT_EQ(KeReadStateSemaphore(&adapter->captureTransferSlots), 8);
    EXPECT_EQ(adapter->captureTransferSlots.Limit, 8);
    EXPECT_EQ(KeReadStateSemaphore(&adapter->renderTransferSlots), 0);
    EXPECT_EQ(adapter->renderTransferSlots.Limit, 8);
    EXPECT_EQ(KeReadStateSemaphore(&adapter->feedbackReadSlots), 8);

    for (PRKEVENT set : {&adapter->captureDrainedEvent, &adapter->renderDrainedEvent, &adapter->feedbackDrainedEvent,
                         &adapter->renderStopEvent, &adapter->captureStopEvent}) {
        EXPECT_NE(KeReadStateEvent(set), 0);
    }
    for (PRKEVENT clear : {&adapter->captureErrorEvent, &adapter->renderErrorEvent, &adapter->renderGoEvent,
                           &adapter->feedbackEnabledEvent, &adapter->captureGoEvent, &adapter->deviceRemovedEvent,
                           &adapter->measurementDoneEvent}) {
        EXPECT_EQ(KeReadStateEvent(clear), 0);
    }
    // One clock source behind a selector for both directions: linked, no explicit feedback.
    EXPECT_TRUE(adapter->IsSameClock());
    EXPECT_EQ(adapter->AreDirectionsLinked(), adapter->audioFunction.sameClock != FALSE);
    EXPECT_TRUE(adapter->WaitClockStable(100 * 10'000, Direction::Render));
}

TEST_F(AdapterTest, InitTakesDeviceKeyValuesAsTheyAre) {
    // UAC 1.0 at a stored rate it does not offer: no range check, the unit's
    // refusal is only traced.
    const ULONG port = plug(platform::usb::uac1FullSpeedDuplex());
    ASSERT_EQ(WriteDeviceRegistryDword(pdo(port), kSampleRateValueName, 96000), STATUS_SUCCESS);
    ASSERT_EQ(WriteDeviceRegistryDword(pdo(port), kDsdNativeModeSupportedValueName, 0), STATUS_SUCCESS);
    ASSERT_EQ(WriteDeviceRegistryDword(pdo(port), kDumpCaptureValueName, static_cast<ULONG>(-2)), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = create();
    ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
    EXPECT_EQ(adapter->currentRate, 96000u);
    EXPECT_EQ(adapter->dsdNativeSupported, 0u);
    EXPECT_EQ(GetDumpSelector(), DumpRenderTransfers);
    EXPECT_TRUE(traces().contains("96000"));
    // Release 1.0: one clock for both, and always stable.
    EXPECT_TRUE(adapter->IsSameClock());
    EXPECT_TRUE(adapter->WaitClockStable(100 * 10'000, Direction::Capture));
    SetDumpSelector(DumpNothing);
}

TEST_F(AdapterTest, EveryFailedAllocationDuringInitFailsItWithoutLeaking) {
    const ULONG port = plug(platform::usb::builtInUnit());
    // Taken after plugging in, so that blocks held for the unit itself do not count as leaked by
    // Init.
    const size_t baseline = pool().outstandingCount();
    // Fail the n-th allocation of Init for every n until Init makes fewer than n.
    bool exhausted = false;
    size_t failedInits = 0;
    // The bound only stops a runaway loop. If it were reached, the check of exhausted after the
    // loop would fail.
    for (uint64_t n = 1; n < 2000 && !exhausted; ++n) {
        SCOPED_TRACE(n);
        CUSBAudioAdapter* adapter = create();
        const uint64_t injectedBefore = pool().injectedFailures();
        pool().failNthAllocation(n);
        const NTSTATUS status = adapter->Init(pdo(port), pdo(port));
        // An unchanged counter means the n-th allocation was never reached. If Init made three
        // allocations, passes 1 to 3 would each inject one failure, and pass 4 would inject none
        // and end the loop.
        exhausted = pool().injectedFailures() == injectedBefore;
        // An injection that was not used up would still be armed, so it is removed before release
        // and the next pass can allocate.
        pool().clearFaults();
        // Failures are only counted here. Success is demanded on the pass without an injection,
        // and the leak check applies to every pass.
        if (!NT_SUCCESS(status)) ++failedInits;
        if (exhausted) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        release();
        // An assertion rather than an expectation: blocks left by one pass would upset the
        // comparison in each later one. The trace above names the n that leaked.
        ASSERT_EQ(pool().outstandingCount(), baseline);
        ForgetDriverPerformanceParameters();
    }
    EXPECT_TRUE(exhausted);
    EXPECT_GT(failedInits, 0u);
}

TEST_F(AdapterTest, RegistryFailuresFailInitWithTheirStatusAndLeakNothing) {
    const ULONG port = plug(platform::usb::uac1FullSpeedDuplex());
    const size_t baseline = pool().outstandingCount();
    CUSBAudioAdapter* adapter = create();
    // Armed after plugging in and creation, so Init is the first to meet it. The large count keeps
    // the failure in force however many registry operations Init tries.
    machine().registry().failNextOperations(STATUS_INSUFFICIENT_RESOURCES, 1000);
    EXPECT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_INSUFFICIENT_RESOURCES);
    // A count of zero disarms the injection, so release and the fixture's teardown run with a
    // working registry.
    machine().registry().failNextOperations(STATUS_SUCCESS, 0);
    release();
    EXPECT_EQ(pool().outstandingCount(), baseline);
}

TEST_F(AdapterTest, ReturnToD0IdlesBothInterfacesAndResendsTheNativeMode) {
    const ULONG port = plug(platform::usb::builtInUnit());
    CUSBAudioAdapter* adapter = create();
    ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
    ASSERT_EQ(adapter->dsdNativeSupported, 1u);
    // Both directions streaming: each interface at a non-zero alternate.
    KeWaitForSingleObject(&adapter->streamMutex, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(adapter->SelectStreamFormat(Direction::Render), STATUS_SUCCESS);
    ASSERT_EQ(adapter->SelectStreamFormat(Direction::Capture), STATUS_SUCCESS);
    KeReleaseMutex(&adapter->streamMutex, FALSE);
    const auto setInterfaces = [&] { return setups(port, requestOf(0x01, kSetInterface)).size(); };
    const auto vendor = [&] { return setups(port, requestOf(0x41, 0x00)).size(); };
    const size_t idle0 = setInterfaces(), vendor0 = vendor();

    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    adapter->PowerChangeState(state);  // already D0: nothing
    EXPECT_EQ(setInterfaces(), idle0);
    state.DeviceState = PowerDeviceD3;
    adapter->PowerChangeState(state);
    EXPECT_EQ(adapter->powerState, static_cast<ULONG>(PowerDeviceD3));
    EXPECT_EQ(setInterfaces(), idle0);
    state.DeviceState = PowerDeviceMaximum;
    adapter->PowerChangeState(state);  // ignored
    EXPECT_EQ(adapter->powerState, static_cast<ULONG>(PowerDeviceD3));
    state.DeviceState = PowerDeviceD0;
    adapter->PowerChangeState(state);
    EXPECT_EQ(adapter->powerState, static_cast<ULONG>(PowerDeviceD0));
    const auto idled = setups(port, requestOf(0x01, kSetInterface));
    ASSERT_EQ(idled.size(), idle0 + 2);
    EXPECT_EQ(idled[idle0].setup.wValue, 0);  // alternate 0, render interface first
    EXPECT_EQ(idled[idle0].setup.wIndex, adapter->audioFunction.renderInterface->interfaceNumber);
    EXPECT_EQ(idled[idle0 + 1].setup.wIndex, adapter->audioFunction.captureInterface->interfaceNumber);
    EXPECT_EQ(vendor(), vendor0 + adapter->audioFunction.streamingInterfaceCount);
    EXPECT_EQ(adapter->audioFunction.renderInterface->currentAlternate, 0u);
    EXPECT_EQ(adapter->audioFunction.captureInterface->currentAlternate, 0u);

    EXPECT_EQ(adapter->QueryPowerChangeState(state), STATUS_SUCCESS);
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(adapter->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
}

TEST_F(AdapterTest, NativeModeChangesOnlyOnAUnitWithItAndNeverWhileStarted) {
    const ULONG port = plug(platform::usb::builtInUnit());
    CUSBAudioAdapter* adapter = create();
    ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
    const auto vendor = [&] { return setups(port, requestOf(0x41, 0x00)).size(); };

    adapter->dsdNativeSupported = 0;
    // Mode 0 is what a unit without native support already runs, so asking for it succeeds. Only
    // asking for mode 1 is refused.
    EXPECT_EQ(adapter->SetNativeMode(0), STATUS_SUCCESS);
    EXPECT_EQ(adapter->SetNativeMode(1), STATUS_NOT_SUPPORTED);
    adapter->dsdNativeSupported = 1;

    size_t before = vendor();
    EXPECT_EQ(adapter->SetNativeMode(0), STATUS_SUCCESS);  // already in force: no request
    EXPECT_EQ(vendor(), before);
    // Stands for a started render stream without running one. The refusal has to come before any
    // request goes out, which the unchanged count shows.
    adapter->renderStartCount = 1;
    EXPECT_EQ(adapter->SetNativeMode(1), STATUS_DEVICE_BUSY);
    EXPECT_EQ(vendor(), before);
    adapter->renderStartCount = 0;
    EXPECT_EQ(adapter->SetNativeMode(1), STATUS_SUCCESS);
    EXPECT_GT(vendor(), before);

    // A switch that failed part way is sent again, not taken as done.
    adapter->audioFunction.streamingInterfaces->next->nativeMode = 0;
    before = vendor();
    adapter->renderStartCount = 1;
    // Had mode 1 been taken as already in force, this call would have succeeded without a request,
    // as the call for mode 0 did above. Being refused as busy proves that each interface is looked
    // at.
    EXPECT_EQ(adapter->SetNativeMode(1), STATUS_DEVICE_BUSY);
    adapter->renderStartCount = 0;
    EXPECT_EQ(adapter->SetNativeMode(1), STATUS_SUCCESS);
    EXPECT_GT(vendor(), before);
    EXPECT_EQ(adapter->SetNativeMode(0), STATUS_SUCCESS);
}

TEST_F(AdapterTest, ProcessingModesAndPinDirections) {
    const ULONG port = plug(platform::usb::builtInUnit());
    CUSBAudioAdapter* adapter = create();
    ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR& d = adapter->filterDescriptor;
    // All bits set means not found, because 0 is a valid pin number.
    ULONG streaming = ~0u, bridge = ~0u, capturePins = 0;
    for (ULONG pin = 0; pin < d.PinCount; ++pin) {
        // The entries are larger than the descriptor type that Pins points to, so the step is
        // PinSize bytes and not an array index: pin 2 lies at Pins plus 2 * PinSize.
        const auto* entry = reinterpret_cast<const FilterPinEntry*>(reinterpret_cast<const UCHAR*>(d.Pins) +
                                                                    pin * d.PinSize);
        if (entry->Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) bridge = pin;
        else streaming = pin;
        if (adapter->IsCaptureInterface(pin)) {
            ++capturePins;
            // The capture chain: IT 4 (line in) and OT 6 (USB streaming).
            const UCHAR id = entry->Own.entity->GetID();
            EXPECT_TRUE(id == 4 || id == 6) << int(id);
        }
    }
    EXPECT_EQ(capturePins, 2u);
    ASSERT_NE(streaming, ~0u);
    ASSERT_NE(bridge, ~0u);

    ULONG count = 5;
    EXPECT_EQ(adapter->GetProcessingModes(streaming, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    // PinCount is the first number past the last pin. The count of 5 set above has to come back as
    // 0, so a caller that ignores the status reads no modes.
    EXPECT_EQ(adapter->GetProcessingModes(d.PinCount, nullptr, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    count = 5;
    EXPECT_EQ(adapter->GetProcessingModes(bridge, nullptr, &count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(count, 0u);
    // Without a buffer the call is a size query and succeeds with the number of modes.
    EXPECT_EQ(adapter->GetProcessingModes(streaming, nullptr, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    GUID mode{};
    // With a buffer, count is the room on entry and the number needed on return. A room of 0 is
    // too small and yields 1, which the next call passes straight back as its room.
    count = 0;
    EXPECT_EQ(adapter->GetProcessingModes(streaming, &mode, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(adapter->GetProcessingModes(streaming, &mode, &count), STATUS_SUCCESS);
    EXPECT_EQ(mode, AUDIO_SIGNALPROCESSINGMODE_RAW);

    ULONG channels = 0, minBits = 0, maxBits = 0, rate = 0, maxRate = 0;
    EXPECT_EQ(adapter->GetPinFormatInfo(streaming, &channels, &minBits, &maxBits, &rate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 44100u);  // the current rate in place of the lowest
    // Shutdown closes the request guard that Init opened, so the same kind of query is turned away
    // as pending deletion instead of touching state that is going away.
    adapter->Shutdown();
    EXPECT_EQ(adapter->GetFormatInfo(FALSE, &channels, &minBits, &maxBits, &rate, &maxRate), STATUS_DELETE_PENDING);
    EXPECT_EQ(adapter->PrivateRequestGuard.closing, 1u);
}

TEST_F(AdapterTest, QueuedDataIsFreedByTheDestructor) {
    CUSBAudioAdapter* adapter = create();
    // Stack memory, so the pool blocks counted below are the driver's own and not this region. It
    // outlives the adapter because release runs within the test.
    UCHAR region[64];
    adapter->QueueRenderData(region, sizeof(region));
    // The two halves of the region are queued as separate buffers: bytes 0 to 31, then 32 to 63.
    adapter->QueueCaptureBuffer(region, 32, FALSE);
    adapter->QueueCaptureBuffer(region + 32, 32, FALSE);
    EXPECT_GT(pool().outstandingCount(USBAUDIO_POOL_TAG), 0u);
    release();
    EXPECT_EQ(pool().outstandingCount(USBAUDIO_POOL_TAG), 0u);
}

TEST_F(AdapterTest, DumpBytesWritesSixteenItemsAMessage) {
    // The consumer has to exist before the dump, with the level and flag under which the bytes are
    // traced.
    platform::CollectingConsumer dump("vkm90audio", TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP);
    // 18 bytes make one full message of 16 and a second with the remaining 2. Each item ends in a
    // comma, the last one included.
    UCHAR bytes[18];
    for (UCHAR i = 0; i < sizeof(bytes); ++i) bytes[i] = i;
    DumpBytes(bytes, sizeof(bytes));
    EXPECT_TRUE(dump.contains("0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0a,0x0b,0x0c,0x0d,0x0e,0x0f,"));
    EXPECT_TRUE(dump.contains("0x10,0x11,"));
}

}  // namespace
