/*
 * Keeps the loaded drivers, device names and symbolic links, and at shutdown stops on files, IRPs,
 * MDLs or work items still outstanding. Names are normalised before they key either map, so
 * lookups ignore case and treat the directory aliases as one. Both maps and the driver list are
 * guarded by databaseMutex_, which the Locked methods working on them expect the caller to hold;
 * the IRP list has irpMutex_ instead. Driver entry and unload routines run with databaseMutex_
 * released, because they may call back into methods that take it.
 */
#include "platform/km/io_manager.h"

#include <algorithm>

#include "platform/km/io_internal.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Default handler that loadDriver puts in the dispatch table. It returns the constant rather than
// reading the status back, because the IRP may be gone once completed.
NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Written in upper case because they are compared with names already upcased. The trailing
// backslash makes a match cover a whole path component.
constexpr std::u16string_view kDosDevices = u"\\DOSDEVICES\\";
constexpr std::u16string_view kGlobalDevices = u"\\GLOBAL??\\";
constexpr std::u16string_view kDevicesDirectory = u"\\??\\";

const char* lifeName(UCHAR state) {
    switch (state) {
        case kIrpIdle: return "idle";
        case kIrpInDriver: return "in a driver";
        case kIrpCompleting: return "completing";
        case kIrpReturned: return "returned to a completion routine";
        case kIrpCompleted: return "completed";
    }
    return "?";
}

}  // namespace

std::u16string normaliseObjectName(const std::u16string& name) {
    std::u16string key(name.size(), u'\0');
    std::transform(name.begin(), name.end(), key.begin(), [](char16_t c) { return RtlUpcaseUnicodeChar(c); });
    for (std::u16string_view alias : {kDosDevices, kGlobalDevices}) {
        // compare clamps to the key's length, so a name shorter than the alias just fails to
        // match.
        if (key.compare(0, alias.size(), alias) == 0) {
            key.replace(0, alias.size(), kDevicesDirectory);
            break;
        }
    }
    return key;
}

std::u16string toU16(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    // Length counts bytes and no terminator is needed: a Length of 6 gives three characters.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Lossy, so not for keys or comparisons: every UTF-16 unit from 0x80 up becomes '?', and a
// surrogate pair gives two.
std::string narrow(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

bool IoManager::consume(std::atomic<unsigned>& counter) {
    unsigned left = counter.load();
    while (left != 0) {
        // A failed exchange reloads `left`, and the loop then tests for zero again, so concurrent
        // callers cannot take the counter below zero. After a count of 2, two calls return true
        // and the next returns false.
        if (counter.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

IoManager::IoManager(Machine& machine) : machine_(machine) {
    // An empty list head points at itself; the insertions and the walk in shutdown rely on that.
    InitializeListHead(&irps_);
    InitializeListHead(&threadedIrps_);
    KeInitializeSpinLock(&cancelLock_);
}

IoManager::~IoManager() = default;

// The order matters. Files are checked before any driver is unloaded, and the IRP, MDL and work
// item counts only after all are, so that DriverUnload has had its chance to free what the driver
// still held.
void IoManager::shutdown() {
    if (size_t files = fileCount_.load(); files != 0) {
        bugCheck("FILE_OBJECT_LEAKED", "%zu file object(s) still open or referenced at shutdown; close every handle",
                 files);
    }
    for (;;) {
        PDRIVER_OBJECT driver;
        {
            std::lock_guard guard(databaseMutex_);
            if (drivers_.empty()) break;
            // Takes the most recently loaded driver, so unloading runs in reverse load order. The
            // lock is dropped before unloadDriver, which takes the same non-recursive mutex and
            // removes the driver from the list, so the loop ends.
            driver = drivers_.back();
        }
        unloadDriver(driver);
    }
    if (size_t count = irpCount_.load(); count != 0) {
        std::string list;
        {
            std::lock_guard guard(irpMutex_);
            unsigned shown = 0;
            // Describes at most four IRPs to keep the message short; the count in front of them
            // gives the full number.
            for (PLIST_ENTRY e = irps_.Flink; e != &irps_ && shown < 4; e = e->Flink, ++shown) {
                auto* allocation = CONTAINING_RECORD(e, IrpAllocation, link);
                auto* irp = reinterpret_cast<PIRP>(allocation + 1);
                char line[160];
                snprintf(line, sizeof(line), " [IRP %p: %d stack locations, current %d, %s%s]",
                         static_cast<void*>(irp), irp->StackCount, irp->CurrentLocation, lifeName(irp->LifeState),
                         allocation->threaded ? ", threaded" : "");
                list += line;
            }
        }
        bugCheck("IRP_LEAKED", "%zu IRP(s) allocated and not freed at shutdown:%s", count, list.c_str());
    }
    if (size_t count = mdlCount_.load(); count != 0) {
        bugCheck("MDL_LEAKED", "%zu MDL(s) allocated by IoAllocateMdl and not freed at shutdown", count);
    }
    if (size_t count = workItemCount_.load(); count != 0) {
        bugCheck("WORK_ITEM_LEAKED", "%zu work item(s) allocated by IoAllocateWorkItem and not freed at shutdown",
                 count);
    }
    std::lock_guard guard(databaseMutex_);
    links_.clear();
}

NTSTATUS IoManager::loadDriver(const std::u16string& service, NTSTATUS (*entry)(PDRIVER_OBJECT, PUNICODE_STRING),
                               PDRIVER_OBJECT* driverOut) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoManager::loadDriver");
    if (entry == nullptr || driverOut == nullptr || service.empty()) return STATUS_INVALID_PARAMETER;
    *driverOut = nullptr;
    std::u16string name = u"\\Driver\\" + service;
    {
        std::lock_guard guard(databaseMutex_);
        // Names are compared normalised, so services that differ only in case collide. Only
        // drivers whose entry has succeeded are in this list.
        for (PDRIVER_OBJECT loaded : drivers_) {
            if (normaliseObjectName(driverPrivate(loaded)->name) == normaliseObjectName(name)) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
    }

    auto* body = static_cast<DriverBody*>(createObject(*IoDriverObjectType, sizeof(DriverBody)));
    // Constructed in place inside the object body, where driverPrivate finds it again.
    auto* priv = new (body->privateStorage) DriverPrivate{};
    priv->name = name;
    priv->service = service;
    PDRIVER_OBJECT driver = &body->driver;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &body->extension;
    driver->DriverExtension->DriverObject = driver;
    // Points into the string held in the private part, so that string must not be changed while
    // the driver object exists. Lengths are in bytes: for service foo, \Driver\foo has 11
    // characters and Length is 22.
    driver->DriverName.Buffer = priv->name.data();
    driver->DriverName.Length = static_cast<USHORT>(priv->name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    driver->DriverExtension->ServiceKeyName.Buffer = priv->service.data();
    driver->DriverExtension->ServiceKeyName.Length = static_cast<USHORT>(priv->service.size() * sizeof(WCHAR));
    driver->DriverExtension->ServiceKeyName.MaximumLength = driver->DriverExtension->ServiceKeyName.Length;
    driver->DriverInit = entry;
    // Filled before the entry runs, so the driver replaces only what it handles. IofCallDriver
    // calls the slot without a null check and relies on this.
    for (auto& dispatch : driver->MajorFunction) dispatch = invalidDeviceRequest;

    // The registry path is the driver's only for the length of its entry, as on Windows.
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + service;
    UNICODE_STRING registryPath{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
    // Called without databaseMutex_, since the entry may create symbolic links, which lock it.
    NTSTATUS status = entry(driver, &registryPath);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        bugCheck("IRQL_NOT_LESS_OR_EQUAL", "DriverEntry of %s returned at IRQL %u", narrow(name).c_str(),
                 KeGetCurrentIrql());
    }
    if (!NT_SUCCESS(status)) {
        // A failed entry is not unloaded; it must leave no devices behind.
        if (driver->DeviceObject != nullptr) {
            bugCheck("DRIVER_UNLOADED_WITH_DEVICES", "DriverEntry of %s failed (0x%08X) leaving device %p",
                     narrow(name).c_str(), static_cast<unsigned>(status), static_cast<void*>(driver->DeviceObject));
        }
        ObDereferenceObject(driver);
        return status;
    }
    {
        std::lock_guard guard(databaseMutex_);
        // Covers only devices that exist when the entry returns; those the driver creates later
        // are not touched here.
        for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
            d->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        drivers_.push_back(driver);
    }
    *driverOut = driver;
    return status;
}

void IoManager::unloadDriver(PDRIVER_OBJECT driver) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoManager::unloadDriver");
    {
        std::lock_guard guard(databaseMutex_);
        auto it = std::find(drivers_.begin(), drivers_.end(), driver);
        if (it == drivers_.end()) bugCheck("DRIVER_NOT_LOADED", "unloading driver %p, which is not loaded", driver);
        // Removed before DriverUnload runs, so drivers() no longer reports it and a second unload
        // of the same driver stops above.
        drivers_.erase(it);
    }
    // Runs outside the lock because an unload routine that deletes its symbolic links needs
    // databaseMutex_.
    if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
    if (driver->DeviceObject != nullptr) {
        bugCheck("DRIVER_UNLOADED_WITH_DEVICES", "driver %s unloaded with device %p (%s) not deleted",
                 narrow(driverPrivate(driver)->name).c_str(), static_cast<void*>(driver->DeviceObject),
                 narrow(devicePrivate(driver->DeviceObject)->name).c_str());
    }
    ObDereferenceObject(driver);
}

// Returns a snapshot without taking references, so a driver in it can be unloaded while the caller
// still holds the list.
std::vector<PDRIVER_OBJECT> IoManager::drivers() const {
    std::lock_guard guard(databaseMutex_);
    return drivers_;
}

bool IoManager::insertDeviceNameLocked(const std::u16string& name, PDEVICE_OBJECT device) {
    std::u16string key = normaliseObjectName(name);
    // Devices and links share one namespace, so both maps are checked. On a collision false is
    // returned and nothing changes.
    if (devices_.count(key) != 0 || links_.count(key) != 0) return false;
    devices_.emplace(std::move(key), device);
    return true;
}

void IoManager::removeDeviceNameLocked(const std::u16string& name) { devices_.erase(normaliseObjectName(name)); }

// The counter is printed as eight hex digits: 1 gives \Device\00000001 and 26 gives
// \Device\0000001a. Names already in use are skipped. The name is not reserved, so the caller must
// insert it before releasing databaseMutex_.
std::u16string IoManager::nextAutogeneratedNameLocked() {
    for (;;) {
        char digits[16];
        snprintf(digits, sizeof(digits), "%08x", nextAutogeneratedName_++);
        std::u16string name = u"\\Device\\";
        for (const char* p = digits; *p != 0; ++p) name.push_back(static_cast<char16_t>(*p));
        if (devices_.count(normaliseObjectName(name)) == 0) return name;
    }
}

NTSTATUS IoManager::createSymbolicLink(const std::u16string& link, const std::u16string& target) {
    std::u16string key = normaliseObjectName(link);
    std::lock_guard guard(databaseMutex_);
    if (links_.count(key) != 0 || devices_.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    // The target is stored as given and need not exist yet; it is normalised and looked up when
    // the link is followed.
    links_.emplace(std::move(key), target);
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::deleteSymbolicLink(const std::u16string& link) {
    std::lock_guard guard(databaseMutex_);
    return links_.erase(normaliseObjectName(link)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Matches whole names only, unlike resolveLocked. Eight names are tried, the first plus up to
// seven link targets, so links that form a loop end in null.
PDEVICE_OBJECT IoManager::lookupLocked(const std::u16string& key) const {
    std::u16string name = key;
    for (int depth = 0; depth < 8; ++depth) {
        if (auto it = devices_.find(name); it != devices_.end()) return it->second;
        auto link = links_.find(name);
        if (link == links_.end()) return nullptr;
        name = normaliseObjectName(link->second);
    }
    return nullptr;
}

// Takes no reference, so the caller must know by other means that the device stays alive;
// resolvePath returns a referenced one.
PDEVICE_OBJECT IoManager::findDevice(const std::u16string& name) const {
    std::lock_guard guard(databaseMutex_);
    return lookupLocked(normaliseObjectName(name));
}

PDEVICE_OBJECT IoManager::resolveLocked(const std::u16string& path, std::u16string* remainder, int depth) const {
    // Bounds the links followed, so a link that leads back to itself gives null instead of endless
    // recursion.
    if (depth > 8) return nullptr;
    std::u16string key = normaliseObjectName(path);
    // Try the whole path, then each shorter prefix that ends before a separator.
    size_t end = key.size();
    while (end > 0) {
        std::u16string prefix = key.substr(0, end);
        // Aliases only shorten the front, so the tails of key and path line up.
        std::u16string rest = path.substr(path.size() - (key.size() - end));
        if (auto it = devices_.find(prefix); it != devices_.end()) {
            *remainder = rest;
            return it->second;
        }
        if (auto link = links_.find(prefix); link != links_.end()) {
            // The longest matching prefix decides: if the link's target does not resolve, shorter
            // prefixes are not tried.
            return resolveLocked(link->second + rest, remainder, depth + 1);
        }
        // Moves to the previous backslash, which then begins the remainder. Position 0 is the
        // leading backslash, and cutting there would leave an empty prefix.
        size_t separator = key.rfind(u'\\', end - 1);
        if (separator == std::u16string::npos || separator == 0) break;
        end = separator;
    }
    return nullptr;
}

PDEVICE_OBJECT IoManager::resolvePath(const std::u16string& path, std::u16string* remainder) const {
    std::u16string rest;
    PDEVICE_OBJECT device;
    {
        std::lock_guard guard(databaseMutex_);
        device = resolveLocked(path, &rest, 0);
        // Referenced while the mutex is still held, so the device cannot lose its name and go away
        // between lookup and reference. The caller must drop the reference.
        if (device != nullptr) ObReferenceObject(device);
    }
    if (remainder != nullptr) *remainder = device != nullptr ? rest : std::u16string();
    return device;
}

// The caller holds irpMutex_ for the list. The count is atomic as well, so outstandingIrps can
// read it without the lock.
void IoManager::irpAllocatedLocked(PLIST_ENTRY link) {
    InsertTailList(&irps_, link);
    irpCount_.fetch_add(1);
}

void IoManager::irpFreedLocked(PLIST_ENTRY link) {
    RemoveEntryList(link);
    irpCount_.fetch_sub(1);
}

}  // namespace platform
