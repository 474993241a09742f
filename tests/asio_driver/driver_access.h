// The tests' view of the driver object, for files that also see the kernel
// driver (whose COM kit has the same names as the user-mode one): creation as
// the class factory does it, and the few members the tests read.
#pragma once

#include "platform/asio/asio.h"

namespace ua::test::driver {

// CreateDriverInstance and the query for IASIO by the class id; null when refused.
IASIO* Create();
// A second object while one exists: what the create function returns (null expected).
bool CreateFunctionRefuses();
LONG State(IASIO* asio);
const char* ErrorText(IASIO* asio);
ULONG ResetPending(IASIO* asio);
ULONG BufferFrames(IASIO* asio);
// Whether the driver object of the process is this one (or none for null).
bool IsCurrent(IASIO* asio);
// The device buffer of a slot (0, 1 capture; 2, 3 playback) and its length.
const unsigned char* SlotBuffer(IASIO* asio, int slot, ULONG* length);
bool SlotHasEvent(IASIO* asio, int slot);

constexpr LONG kLoaded = 0, kInitialized = 1, kPrepared = 2, kRunning = 3;

}  // namespace ua::test::driver
