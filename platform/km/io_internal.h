// What the I/O routines share between their files: the private parts of driver,
// device and file objects, the allocation header of IRPs, and name helpers.
#pragma once

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "platform/machine.h"

namespace platform {

inline IoManager& ioManager() { return Machine::current().io(); }

// Names in the object namespace compare case-insensitively; \DosDevices and
// \GLOBAL?? are the same directory as \??.
std::u16string normaliseObjectName(const std::u16string& name);
std::u16string toU16(PCUNICODE_STRING s);
std::string narrow(const std::u16string& s);  // for messages

// ---- Driver and device bodies ---------------------------------------------------

struct DriverObjectExtension {
    PVOID id;
    void* memory;
};

struct DriverPrivate {
    std::u16string name;     // \Driver\<service>
    std::u16string service;  // the service key name
    std::vector<DriverObjectExtension> extensions;
};

struct DriverBody {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    alignas(DriverPrivate) unsigned char privateStorage[sizeof(DriverPrivate)];
};

inline DriverPrivate* driverPrivate(PDRIVER_OBJECT driver) {
    return std::launder(reinterpret_cast<DriverPrivate*>(reinterpret_cast<DriverBody*>(driver)->privateStorage));
}

struct DevicePrivate {
    std::u16string name;          // empty for an unnamed device
    std::u16string instancePath;  // Plug and Play instance path of a PDO
};

struct DeviceBody {
    DEVICE_OBJECT device;
    DEVOBJ_EXTENSION extension;
    alignas(DevicePrivate) unsigned char privateStorage[sizeof(DevicePrivate)];
};

inline DevicePrivate* devicePrivate(PDEVICE_OBJECT device) {
    return std::launder(reinterpret_cast<DevicePrivate*>(reinterpret_cast<DeviceBody*>(device)->privateStorage));
}

// The top of the stack `device` is in (under the database mutex).
PDEVICE_OBJECT topOfStackLocked(PDEVICE_OBJECT device);

// ---- File bodies ------------------------------------------------------------------

struct FilePrivate {
    bool opened;  // IRP_MJ_CREATE succeeded: CLEANUP and CLOSE are owed
};

struct FileBody {
    FILE_OBJECT file;
    FilePrivate priv;
    // the file name's characters follow
};

// ---- IRPs ---------------------------------------------------------------------------

// An IRP's life as the verifier tracks it (IRP.LifeState).
enum IrpLife : UCHAR {
    kIrpIdle = 0,        // with its originator: allocated, initialised or reused
    kIrpInDriver = 1,    // sent by IoCallDriver and not completed
    kIrpCompleting = 2,  // IoCompleteRequest is unwinding it
    kIrpReturned = 3,    // a completion routine has it (running, or it returned MORE_PROCESSING_REQUIRED)
    kIrpCompleted = 4,   // completed to the top; only freeing or reuse remain
};

// Precedes every IRP that IoAllocateIrp hands out.
struct alignas(16) IrpAllocation {
    LIST_ENTRY link;  // IoManager's list of allocated IRPs
    ULONG magic;
    bool threaded;        // final completion copies back, reports and frees
    bool fileReferenced;  // the IRP holds a reference on Tail.Overlay.OriginalFileObject
    // One for the IRP's own life plus one per canceller looking at it.
    std::atomic<int> holds;
    ULONG outputLength;  // buffered output a threaded IRP may copy back
    void (*onComplete)(void* context, const IO_STATUS_BLOCK& status, bool reported);
    void* context;
    bool quietImmediateFailure;  // see FileRequest::overlapped
};
constexpr ULONG kIrpAllocationMagic = 0x49525041;  // "IRPA"

IrpAllocation* irpAllocation(PIRP irp);  // null for an IRP its driver initialised itself
PIRP allocateIrp(CCHAR stackSize, bool mayFail);
void releaseIrpHold(IrpAllocation* allocation);

// What a threaded IRP carries: the caller's buffers and where the result goes.
struct ThreadedRequest {
    UCHAR majorFunction = 0;
    UCHAR minorFunction = 0;
    ULONG ioControlCode = 0;
    void* input = nullptr;
    ULONG inputLength = 0;
    void* output = nullptr;
    ULONG outputLength = 0;
    LONGLONG byteOffset = 0;
    PKEVENT event = nullptr;
    PIO_STATUS_BLOCK ioStatus = nullptr;
    PFILE_OBJECT file = nullptr;  // set on the first stack location and as OriginalFileObject
    KPROCESSOR_MODE mode = KernelMode;
    bool mayFail = true;  // false for the cleanup and close IRPs, which must be sent
    void (*onComplete)(void* context, const IO_STATUS_BLOCK& status, bool reported) = nullptr;
    void* context = nullptr;
    bool quietImmediateFailure = false;  // see FileRequest::overlapped
};

// Builds a threaded IRP for `target`'s stack with its first stack location filled; null when out of resources.
PIRP buildThreadedIrp(PDEVICE_OBJECT target, const ThreadedRequest& request);
// Final completion of a threaded IRP that completed to the top.
void completeThreadedIrp(PIRP irp, IrpAllocation* allocation, CCHAR boost);
// Sends an IRP whose event and status block are `event` and `ioStatus` and waits for it (PASSIVE_LEVEL).
NTSTATUS callAndWait(PDEVICE_OBJECT target, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK ioStatus, const char* what);

// The object types' procedures.
void deleteDriverObject(PVOID body);
void deleteDeviceObject(PVOID body);

// Releases a reference on a file at PASSIVE_LEVEL: in place there, else from a worker.
void dereferenceFileAtPassive(PFILE_OBJECT file);

// Frees the MDLs on a threaded IRP at its completion.
void freeIrpMdls(PIRP irp);

}  // namespace platform
