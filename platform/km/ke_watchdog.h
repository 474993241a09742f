// Waits that never end. The wait core reports each blocking wait to a watchdog;
// when waits are blocked and for a while of host time no wait has begun or
// ended and the clock has not moved, nothing can wake them (on the manual clock
// only a test's advance would), so the watchdog stops the program naming each
// blocked wait: its thread, its process, its objects and its timeout. Only the
// ke_* and clock sources include this.
#pragma once

#include "platform/km/clock.h"
#include "platform/km/ke.h"

namespace platform {

// Around a wait that blocks, with the dispatcher lock held.
void noteWaitBlockedLocked(PKTHREAD thread, ULONG count, PKWAIT_BLOCK blocks, WAIT_TYPE waitType, Ticks deadline);
void noteWaitResumedLocked(PKTHREAD thread);
// The clock moved (an advance, a pump step).
void noteClockMoved();

}  // namespace platform
