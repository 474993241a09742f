/*
 * Keeps one adapter power interface for each device in a table local to the machine. Registering
 * queries the adapter for the interface and stores that reference; power dispatch borrows it with
 * a reference of its own, and removal drops the stored one. A mutex guards the list, while the
 * injected failure count is a separate atomic.
 */
#include "platform/portcls/adapter_power.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/km/irql.h"
#include "platform/km/machine_local.h"

namespace {

struct Registration {
    PDEVICE_OBJECT device;
    PADAPTERPOWERMANAGEMENT power;  // the framework's reference
};

struct AdapterPowerTable {
    std::mutex mutex;
    std::vector<Registration> registrations;
    std::atomic<unsigned> failNext{0};

    // Machine teardown: a device that was never removed still gives its adapter back.
    ~AdapterPowerTable() {
        // Moved to a local first, so the releases walk a list that no call back through the table
        // can change.
        std::vector<Registration> left = std::move(registrations);
        for (const Registration& registration : left) registration.power->Release();
    }

    bool consumeFailure() {
        unsigned n = failNext.load();
        // A failed exchange reloads n, and a successful one leaves the old value in it. From 2,
        // two calls return true and the third, finding 0, returns false.
        while (n > 0 && !failNext.compare_exchange_weak(n, n - 1)) {
        }
        return n > 0;
    }
};

platform::MachineLocal<AdapterPowerTable> g_table;

}  // namespace

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement");
    if (Unknown == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    AdapterPowerTable& table = g_table.get();
    // Comes after the argument check, so a call with a null argument uses up no injected failure.
    if (table.consumeFailure()) return STATUS_INSUFFICIENT_RESOURCES;

    PADAPTERPOWERMANAGEMENT power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power));
    if (!NT_SUCCESS(status)) return status;
    if (power == nullptr) return STATUS_UNSUCCESSFUL;  // a query that succeeded with nothing to show

    auto* device = static_cast<PDEVICE_OBJECT>(DeviceObject);
    PADAPTERPOWERMANAGEMENT replaced = nullptr;
    {
        std::lock_guard guard(table.mutex);
        bool found = false;
        for (Registration& registration : table.registrations) {
            if (registration.device == device) {
                // A device registered again keeps its single entry and only the interface changes.
                replaced = std::exchange(registration.power, power);
                found = true;
                break;
            }
        }
        if (!found) table.registrations.push_back({device, power});
    }
    // Released after the lock is dropped, because a final release runs adapter code and std::mutex
    // must not be locked twice by one thread.
    if (replaced != nullptr) replaced->Release();
    return STATUS_SUCCESS;
}

namespace platform {

PADAPTERPOWERMANAGEMENT referenceAdapterPowerManagement(PDEVICE_OBJECT deviceObject) {
    AdapterPowerTable* table = g_table.tryGet();
    if (table == nullptr) return nullptr;
    std::lock_guard guard(table->mutex);
    for (const Registration& registration : table->registrations) {
        if (registration.device == deviceObject) {
            // Taken under the lock; otherwise a removal on another thread could drop the last
            // reference between the lookup and this call.
            registration.power->AddRef();
            return registration.power;
        }
    }
    return nullptr;
}

bool unregisterAdapterPowerManagement(PDEVICE_OBJECT deviceObject) {
    requireIrqlAtMost(PASSIVE_LEVEL, "unregisterAdapterPowerManagement");
    AdapterPowerTable* table = g_table.tryGet();
    if (table == nullptr) return false;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    {
        std::lock_guard guard(table->mutex);
        for (auto it = table->registrations.begin(); it != table->registrations.end(); ++it) {
            if (it->device == deviceObject) {
                power = it->power;
                table->registrations.erase(it);
                break;
            }
        }
    }
    // Null can only mean no entry, since registration refuses a null interface.
    if (power == nullptr) return false;
    power->Release();  // outside the lock: this may be the adapter's last reference
    return true;
}

size_t adapterPowerManagementRegistrations() {
    AdapterPowerTable* table = g_table.tryGet();
    if (table == nullptr) return 0;
    std::lock_guard guard(table->mutex);
    return table->registrations.size();
}

// Replaces what is left of an earlier count instead of adding to it, so 0 cancels the injection.
void failNextAdapterPowerRegistrations(unsigned count) { g_table.get().failNext.store(count); }

}  // namespace platform
