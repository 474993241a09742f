// The driver-wide dump selector: chooses the one data path whose bytes go to the
// trace as hex dumps. Set from the device-key value "gDumpCapture" at each
// device start; 0 at driver load. Read at DISPATCH_LEVEL by the data paths.
#pragma once

#include "platform/km/types.h"

enum DumpPath : LONG {
    DumpRenderTransfers = -2,    // prepared render transfers
    DumpCyclicBufferWrite = -1,  // data the port writes into a render stream's cyclic buffer
    DumpNothing = 0,
    DumpCyclicBufferRead = 1,  // data the port reads from a capture stream's cyclic buffer
    DumpCaptureRegions = 2,    // regions delivered to a capture stream
};

LONG GetDumpSelector();
VOID SetDumpSelector(LONG selector);

// Any selector but the four paths (3, say) dumps nothing.
inline bool IsDumpSelected(DumpPath path) { return path != DumpNothing && GetDumpSelector() == path; }
