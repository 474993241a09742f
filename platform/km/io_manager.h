// The machine's I/O manager: loaded drivers, the device namespace (device names
// and symbolic links), file objects opened on devices, and the IRPs, MDLs and
// work items in circulation, with the leak checks run at machine teardown.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/io.h"

namespace platform {

class Machine;

// A read, write or device control on an open file, built the way the system
// services build theirs: the buffers follow the device's I/O method (buffered,
// direct or neither), the IRP is threaded on the calling thread and holds a
// reference on the file until its final completion.
struct FileRequest {
    UCHAR majorFunction = IRP_MJ_DEVICE_CONTROL;  // READ, WRITE, DEVICE_CONTROL or INTERNAL_DEVICE_CONTROL
    ULONG ioControlCode = 0;
    const void* input = nullptr;  // write data, or control input
    ULONG inputLength = 0;
    void* output = nullptr;  // read buffer, or control output
    ULONG outputLength = 0;
    LONGLONG byteOffset = 0;
    // Filled and set at final completion. Either may belong to a waiter that
    // returns as soon as the event is set.
    PIO_STATUS_BLOCK ioStatus = nullptr;
    PKEVENT event = nullptr;
    // Runs at final completion after the status block and the event, on the
    // completing thread at its IRQL (up to DISPATCH_LEVEL); must not block.
    // `reported` is false when the completion wrote and set nothing (below).
    void (*onComplete)(void* context, const IO_STATUS_BLOCK& status, bool reported) = nullptr;
    void* context = nullptr;
    // A request on a file opened for overlapped I/O. When it fails (an error
    // status) without having been pended, nothing completes for the caller, who
    // learns the outcome from the returned status alone: the status block is
    // not written, the event is not set and onComplete reports it unreported.
    bool overlapped = false;
};

class IoManager {
public:
    explicit IoManager(Machine& machine);
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    // Machine teardown: stops on file objects still open, unloads the drivers
    // still loaded (DriverUnload), then stops on IRPs, MDLs or work items that
    // were allocated and not freed.
    void shutdown();

    // Creates \Driver\<service> and calls its entry with the service's registry
    // path. Devices the entry created have DO_DEVICE_INITIALIZING cleared after it.
    NTSTATUS loadDriver(const std::u16string& service, NTSTATUS (*entry)(PDRIVER_OBJECT, PUNICODE_STRING),
                        PDRIVER_OBJECT* driver);
    // Calls DriverUnload and frees the driver object; its devices must be deleted by then.
    void unloadDriver(PDRIVER_OBJECT driver);
    std::vector<PDRIVER_OBJECT> drivers() const;

    // Plug and Play's removal of the stack above and including `pdo`: when no file
    // is open on any of its devices, marks them all DOE_REMOVE_PENDING (every later
    // create fails with STATUS_DELETE_PENDING) and returns true; else false. With
    // `evenIfOpen` it marks them whatever is open.
    bool beginStackRemoval(PDEVICE_OBJECT pdo, bool evenIfOpen = false);

    // Looks a device up by its name or by a symbolic link to it (names are case-insensitive).
    PDEVICE_OBJECT findDevice(const std::u16string& name) const;
    // Splits `path` at the longest leading part that names a device, following
    // symbolic links; returns that device referenced and the rest (e.g. u"\\asio")
    // in *remainder, or null when no part names a device.
    PDEVICE_OBJECT resolvePath(const std::u16string& path, std::u16string* remainder) const;

    // Opens a file on `device`: IRP_MJ_CREATE with FileName = fileName goes to the
    // top of the device's stack; on success the handle is inserted in the calling
    // thread's process. The last handle closed sends IRP_MJ_CLEANUP, the last
    // reference dropped sends IRP_MJ_CLOSE. `fileFlags` are FO_* flags for the file
    // object (FO_SYNCHRONOUS_IO for a handle opened without overlapped I/O).
    // `relatedFile` is the file a relative open names the new file from (a KS
    // pin is created relative to its filter's file); the new file holds a
    // reference on it for its life.
    NTSTATUS openFile(PDEVICE_OBJECT device, const std::u16string& fileName, ACCESS_MASK access, HANDLE* handle,
                      ULONG fileFlags = 0, PFILE_OBJECT relatedFile = nullptr);
    // A METHOD_BUFFERED (or any method) device control on an open file, waited for.
    NTSTATUS deviceControl(HANDLE file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                           ULONG_PTR* information);
    // Builds and sends a request on an open file; returns what the driver returned
    // (STATUS_PENDING: the completion comes later, through the request's status
    // block, event and hook). STATUS_INSUFFICIENT_RESOURCES when it could not be built.
    NTSTATUS sendFileRequest(PFILE_OBJECT file, const FileRequest& request);
    // Cancels the requests in flight on `file` issued by `thread` (any thread when
    // null) and, when `ioStatus` is given, only the one reporting to it. Returns how many it cancelled.
    size_t cancelFileRequests(PFILE_OBJECT file, PKTHREAD thread, PIO_STATUS_BLOCK ioStatus = nullptr);

    size_t outstandingIrps() const { return irpCount_.load(); }
    size_t outstandingMdls() const { return mdlCount_.load(); }
    size_t outstandingWorkItems() const { return workItemCount_.load(); }
    size_t openFileObjects() const { return fileCount_.load(); }

    // Fault injection: the next `count` calls fail.
    void failNextWorkItemAllocations(unsigned count) { failWorkItems_.store(count); }
    void failNextMdlMappings(unsigned count) { failMdlMappings_.store(count); }
    void failNextIrpAllocations(unsigned count) { failIrps_.store(count); }

    // ---- Used by the I/O routines (io_*.cpp) ----
    Machine& machine() { return machine_; }
    std::mutex& databaseMutex() const { return databaseMutex_; }
    // Database (under databaseMutex): device names, symbolic links, drivers.
    bool insertDeviceNameLocked(const std::u16string& name, PDEVICE_OBJECT device);
    void removeDeviceNameLocked(const std::u16string& name);
    std::u16string nextAutogeneratedNameLocked();
    NTSTATUS createSymbolicLink(const std::u16string& link, const std::u16string& target);
    NTSTATUS deleteSymbolicLink(const std::u16string& link);

    static bool consume(std::atomic<unsigned>& counter);
    bool shouldFailWorkItem() { return consume(failWorkItems_); }
    bool shouldFailMdlMapping() { return consume(failMdlMappings_); }
    bool shouldFailIrp() { return consume(failIrps_); }
    void mdlAllocated() { mdlCount_.fetch_add(1); }
    void mdlFreed() { mdlCount_.fetch_sub(1); }
    void workItemAllocated() { workItemCount_.fetch_add(1); }
    void workItemFreed() { workItemCount_.fetch_sub(1); }
    void fileCreated() { fileCount_.fetch_add(1); }
    void fileDeleted() { fileCount_.fetch_sub(1); }

    // IRPs allocated by IoAllocateIrp, and the threaded ones among them.
    std::mutex& irpMutex() { return irpMutex_; }
    void irpAllocatedLocked(PLIST_ENTRY link);
    void irpFreedLocked(PLIST_ENTRY link);
    LIST_ENTRY& threadedIrpsLocked() { return threadedIrps_; }
    PKSPIN_LOCK cancelSpinLock() { return &cancelLock_; }

private:
    // Follows symbolic links; the name is already normalised.
    PDEVICE_OBJECT lookupLocked(const std::u16string& key) const;
    PDEVICE_OBJECT resolveLocked(const std::u16string& path, std::u16string* remainder, int depth) const;

    Machine& machine_;

    mutable std::mutex databaseMutex_;
    std::vector<PDRIVER_OBJECT> drivers_;                        // load order
    std::unordered_map<std::u16string, PDEVICE_OBJECT> devices_;  // by upcased name
    std::unordered_map<std::u16string, std::u16string> links_;    // upcased link name -> target as given
    ULONG nextAutogeneratedName_ = 1;

    std::mutex irpMutex_;
    LIST_ENTRY irps_;          // every IRP from IoAllocateIrp, by its allocation header
    LIST_ENTRY threadedIrps_;  // threaded IRPs, by IRP.ThreadListEntry
    std::atomic<size_t> irpCount_{0};

    std::atomic<size_t> mdlCount_{0};
    std::atomic<size_t> workItemCount_{0};
    std::atomic<size_t> fileCount_{0};
    std::atomic<unsigned> failWorkItems_{0};
    std::atomic<unsigned> failMdlMappings_{0};
    std::atomic<unsigned> failIrps_{0};

    KSPIN_LOCK cancelLock_;
};

// The Plug and Play instance path of a physical device object ("USB\\VID_...\\..."),
// set by whoever creates the PDO; the registry uses it for IoOpenDeviceRegistryKey.
void setDeviceInstancePath(PDEVICE_OBJECT pdo, std::u16string path);
// The instance path of the bottom of the device's stack; empty if none was set.
std::u16string deviceInstancePath(PDEVICE_OBJECT deviceObject);

}  // namespace platform
