// An adapter driver for the framework's tests: a bus device to start on, a
// driver whose AddDevice and start routine go through the framework, and a
// fake WaveCyclic miniport with a two-pin wave filter.
#pragma once

#include <functional>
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
    int miniportInits = 0;
    PPORTWAVECYCLIC initPort = nullptr;
    int starts = 0;
    KIRQL startIrql = 0xFF;
};
extern Counts g_counts;

class CFakeMiniport : public IMiniportWaveCyclic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CFakeMiniport)
    ~CFakeMiniport() override;

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT, PDMACHANNEL*,
                       PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    // As the driver's miniport does before a new registration: the filter goes,
    // then the miniport lets its port go.
    NTSTATUS UnregisterFilter(PDEVICE_OBJECT deviceObject);

    NTSTATUS initStatus = STATUS_SUCCESS;
    PPORTWAVECYCLIC port = nullptr;  // referenced from Init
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

// The interfaces registered with a reference string, enabled on a present device.
std::vector<platform::DeviceInterfaceInfo> presentInterfaces(const std::u16string& reference);

}  // namespace pctest
