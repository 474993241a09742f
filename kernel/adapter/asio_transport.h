// CAsioTransport: the private ASIO interface's side of the streaming engine,
// embedded in the adapter. It owns the two rings between the session and the
// USB transfers and the queue of READ requests that the capture path
// completes. The session calls (buffers, start, stop, reads and writes) arrive
// with the private interface; until a session allocates them the rings have
// size 0, which the transfer processing reads as "no ring".
#pragma once

#include "kernel/adapter/audio_fifo.h"
#include "platform/km/ke.h"

class CAsioTransport {
public:
    CAsioTransport();
    CAsioTransport(const CAsioTransport&) = delete;
    CAsioTransport& operator=(const CAsioTransport&) = delete;

    // Completes the oldest queued READ that the capture ring can fill; the
    // bytes completed, 0 when no READ is queued or the ring holds too little.
    // DISPATCH_LEVEL or below.
    ULONG CompleteQueuedRead();
    // A READ has waited for data since the session started; read under requestLock.
    BOOLEAN IsReadStarved();

    CAudioFifo captureRing;
    CAudioFifo playbackRing;
    KSPIN_LOCK requestLock{};
    LIST_ENTRY requestList{};
    ULONG readStarved = 0;
};
