// The module's one export is the driver entry of the kernel adapter library;
// referring to it here is what pulls the driver's code into the module.
#include "kernel/adapter/driver_entry.h"

[[gnu::used]] static constexpr auto* kDriverEntry = &DriverEntry;
