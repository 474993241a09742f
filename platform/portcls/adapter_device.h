// What the framework keeps for each adapter device (PcAddAdapterDevice), as
// tests and the machine see it.
#pragma once

#include <string>
#include <vector>

#include "platform/portcls/portcls.h"

namespace platform {

// The reference strings of the subdevices registered on the functional device
// object, in slot order; empty for a device the framework did not add.
std::vector<std::u16string> registeredSubdevices(PDEVICE_OBJECT deviceObject);

// The device interfaces a subdevice gets when its description lists no
// categories: a wave port's filter renders and captures.
inline constexpr const GUID* kWaveSubdeviceCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER,
                                                           &KSCATEGORY_CAPTURE};

}  // namespace platform
