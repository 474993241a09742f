// While one of these lives, the driver's wave subdevice is installed with the
// driver's own WaveCyclic miniport (CreateMiniportWaveCyclicUsb) through the
// wave-filter installer hook, for the tool and the tests that stream through
// the whole Windows path. The installation is the one the driver's start and
// rate change make; only the choice of miniport is the hook's. One at a time,
// made and dropped at PASSIVE_LEVEL while no unit is plugged.
#pragma once

namespace ua::stream {

class DriverWaveMiniport {
public:
    DriverWaveMiniport();
    ~DriverWaveMiniport();
    DriverWaveMiniport(const DriverWaveMiniport&) = delete;
    DriverWaveMiniport& operator=(const DriverWaveMiniport&) = delete;
};

}  // namespace ua::stream
