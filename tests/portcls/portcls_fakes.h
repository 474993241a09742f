// An adapter driver for the framework's tests: a bus device to start on, a
// driver whose AddDevice and start routine go through the framework, and a
// fake WaveCyclic miniport with a two-pin wave filter.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>
#include <string>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/stdunk.h"
#include "tests/platform/io_test_driver.h"

namespace pctest {

// Destroyed objects of the fakes, by kind.
struct Counts {
    int miniportsDestroyed = 0;
    int streamsDestroyed = 0;
    int newStreams = 0;
    int intersections = 0;
    bool overlappingNewStream = false;
    // The last property request a handler saw.
    PCPROPERTY_REQUEST lastRequest{};
    int propertyCalls = 0;
    KIRQL propertyIrql = 0xFF;
    int miniportInits = 0;
    PPORTWAVECYCLIC initPort = nullptr;
    int starts = 0;
    KIRQL startIrql = 0xFF;
};
extern Counts g_counts;
// Callers inside NewStream at once.
extern std::atomic<int> g_insideNewStream;

class CFakeMiniport;

// A stream with a plain cyclic buffer whose position the test sets.
class CFakeStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    CFakeStream(PUNKNOWN outer, CFakeMiniport* miniport, bool capture, ULONG size);
    ~CFakeStream() override;

    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    ULONG SetNotificationFreq(ULONG interval, PULONG framing) override {
        *framing = 0;
        return interval;
    }
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONG position) override {
        *position = this->position.load();
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void Silence(PVOID buffer, ULONG count) override { std::memset(buffer, 0, count); }

    NTSTATUS AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_SUCCESS; }
    void FreeBuffer() override {}
    ULONG TransferCount() override { return size; }
    ULONG MaximumBufferSize() override { return size; }
    ULONG AllocatedBufferSize() override { return size; }
    ULONG BufferSize() override { return size; }
    void SetBufferSize(ULONG) override {}
    PVOID SystemAddress() override { return buffer.data(); }
    PHYSICAL_ADDRESS PhysicalAddress(PPHYSICAL_ADDRESS address) override {
        address->QuadPart = 0;
        return *address;
    }
    PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID destination, PVOID source, ULONG count) override;
    void CopyFrom(PVOID destination, PVOID source, ULONG count) override;

    // The stream asks the port for service as the driver's does.
    void notify();

    CFakeMiniport* miniport;  // raw, as the driver's stream keeps it
    bool capture;
    ULONG size;
    std::vector<UCHAR> buffer;
    std::atomic<ULONG> position{0};
    PSERVICEGROUP group = nullptr;
    std::vector<KSSTATE> states;
    NTSTATUS failState = STATUS_SUCCESS;  // answered for a move into failAt
    KSSTATE failAt = KSSTATE_STOP;
    ULONG copiedTo = 0, copiedFrom = 0;
};

class CFakeMiniport : public IMiniportWaveCyclic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CFakeMiniport)
    ~CFakeMiniport() override;

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE pinRange, ULONG length,
                                   PVOID result, PULONG resultLength) override;
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma, PSERVICEGROUP* group) override;

    // As the driver's miniport does before a new registration: the filter goes,
    // then the miniport lets its port go.
    NTSTATUS UnregisterFilter(PDEVICE_OBJECT deviceObject);

    NTSTATUS initStatus = STATUS_SUCCESS;
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    NTSTATUS intersectionStatus = STATUS_SUCCESS;  // a failure here refuses every intersection
    PPORTWAVECYCLIC port = nullptr;  // referenced from Init
    CFakeStream* streams[2] = {};    // by capture flag, raw; cleared by the stream's end
    int liveStreams = 0;
};

CFakeMiniport* newMiniport();  // one reference
PMINIPORT miniportUnknown(CFakeMiniport* miniport);

// The test's adapter driver, loaded through the I/O manager.
class AdapterDriverTest : public iotest::IoTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A bus device with an instance path, and the framework's device on it.
    PDEVICE_OBJECT addAdapterDevice(const std::u16string& instance = u"USB\\VID_5E3D&PID_0A41&MI_00\\7&1&0");
    // Builds an IRP for the top of `device`'s stack and waits for its completion.
    NTSTATUS send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                  const std::function<void(PIO_STACK_LOCATION)>& setup = {});
    NTSTATUS start(PDEVICE_OBJECT fdo) { return send(fdo, IRP_MJ_PNP, IRP_MN_START_DEVICE); }
    NTSTATUS remove(PDEVICE_OBJECT fdo) { return send(fdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE); }

    // The steps of a driver's subdevice installation; the port and miniport are
    // handed back with a reference each when asked for.
    NTSTATUS install(PDEVICE_OBJECT fdo, const char16_t* name, PPORT* outPort = nullptr,
                     CFakeMiniport** outMiniport = nullptr);

    PDRIVER_OBJECT adapterDriver() { return adapterDriver_; }
    std::vector<PDEVICE_OBJECT> pdos;

public:
    // What the start routine does after counting itself.
    static std::function<NTSTATUS(PDEVICE_OBJECT)> onStart;
    // Seen by the bus device: the minor functions of its PnP requests.
    static std::vector<UCHAR> busPnp;

private:
    PDRIVER_OBJECT adapterDriver_ = nullptr;
};

// The fake miniport installed as "wave_48000" on a started device and its filter
// opened: what the tests of the filter and its pins start from.
class OpenFilterTest : public AdapterDriverTest {
protected:
    void SetUp() override;
    void TearDown() override;

    PDEVICE_OBJECT fdo = nullptr;
    CFakeMiniport* miniport = nullptr;
    HANDLE filterHandle = nullptr;
    PFILE_OBJECT filter = nullptr;
};

// A format of the fake filter's range: PCM, WAVEFORMATEX.
KSDATAFORMAT_WAVEFORMATEX pcmFormat(USHORT channels, USHORT bits, ULONG rate);
constexpr ULONG kStreamBufferSize = 1920;  // 10 ms at 48 kHz, 2 x 16 bits
// Node 0 of the fake filter is a volume node.
constexpr ULONG kVolumeNode = 0;

// The interfaces registered with a reference string, enabled on a present device.
std::vector<platform::DeviceInterfaceInfo> presentInterfaces(const std::u16string& reference);

}  // namespace pctest
