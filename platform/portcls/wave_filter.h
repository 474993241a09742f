// The wave filter as a client of the framework reaches it, the way Kernel
// Streaming hands a client's requests to a port: properties of the filter, its
// pins and its nodes, and pins opened with a data format, run through their
// states and fed or drained through the stream's cyclic buffer.
//
// `filterFile` is a file opened on a registered subdevice's reference string.
// Everything here runs at PASSIVE_LEVEL.
#pragma once

#include "platform/portcls/portcls.h"

namespace platform {

class PortClassPin;

// A property request as IOCTL_KS_PROPERTY carries it: `property` begins with a
// KSPROPERTY (KSP_PIN for pin properties, KSP_NODE with KSPROPERTY_TYPE_TOPOLOGY
// for node properties) and any instance data follows; `value` has *valueLength
// bytes and *valueLength is set to the bytes written or needed. The pin set's
// CTYPES, DATAFLOW, COMMUNICATION, DATARANGES, DATAINTERSECTION and CINSTANCES
// are served by the port; every other request goes through the automation table
// of the node, or of the filter, to the miniport's handler.
NTSTATUS filterProperty(PFILE_OBJECT filterFile, const void* property, ULONG propertyLength, void* value,
                        ULONG* valueLength);

// Opens a pin in KSSTATE_STOP: the format must lie in one of the pin's data
// ranges and the pin must have an instance left; the miniport's NewStream makes
// the stream. Pin creates and closes of one filter are serialised.
NTSTATUS createPin(PFILE_OBJECT filterFile, ULONG pinId, const KSDATAFORMAT* format, PortClassPin** pin);
// Steps the stream through every state between the current one and `state`.
NTSTATUS setPinState(PortClassPin* pin, KSSTATE state);
KSSTATE pinState(PortClassPin* pin);
// Render: queues client bytes that the service routine copies into the cyclic
// buffer as the device consumes it; returns the bytes taken (the queue holds one
// cyclic buffer's worth). Capture: takes recorded bytes out of the queue.
ULONG writePin(PortClassPin* pin, const void* data, ULONG length);
ULONG readPin(PortClassPin* pin, void* data, ULONG length);
struct PinProgress {
    ULONGLONG deviceBytes;    // played (render) or recorded (capture) since the pin opened, by the stream's position
    ULONGLONG clientBytes;    // copied between the client queue and the cyclic buffer
    ULONGLONG starvedBytes;   // render: played with no client data behind them (silence)
    ULONGLONG droppedBytes;   // capture: recorded while the client queue was full
};
PinProgress pinProgress(PortClassPin* pin);
// Walks the pin down to KSSTATE_STOP and releases its stream.
void closePin(PortClassPin* pin);

// The same pins as Kernel Streaming clients see them: a file created relative
// to the filter's file (the I/O manager's openFile with the filter as the
// related file) whose name is KSSTRING_Pin, a backslash and the KSPIN_CONNECT
// with its KSDATAFORMAT as binary data. The format must lie in the pin's ranges
// and intersect through the miniport's DataRangeIntersection. On the pin's file:
// IOCTL_KS_PROPERTY with KSPROPSETID_Connection STATE (get, set: the pin walks
// there step by step) and DATAFORMAT (get), and KSPROPSETID_Audio POSITION
// (get: KSAUDIO_POSITION in bytes since the pin left STOP); IOCTL_KS_WRITE_STREAM
// and IOCTL_KS_READ_STREAM with KSSTREAM_HEADERs, completed at once with the
// bytes moved (writePin and readPin). Closing the file closes the pin.
//
// The pin behind a pin's file, for the machine's own bookkeeping (progress);
// null for any other file.
PortClassPin* pinOfFile(PFILE_OBJECT pinFile);

}  // namespace platform
