// What the user-mode stand-in asks of thread objects: their end state, and the
// abandonment of a thread that cannot be stopped (TerminateThread).
#include "platform/km/ke_dispatcher.h"

namespace platform {

void abandonThread(PKTHREAD thread, NTSTATUS exitStatus) {
    DispatcherGuard lock(dispatcherLock());
    if (thread->Header.SignalState != 0) return;
    // Ended and signalled, but the kernel mutexes it owns stay its own: a thread
    // is terminated only once it leaves the kernel, so a driver that holds one in
    // its context runs on and releases it. Its user-mode mutexes the caller has
    // abandoned already; what it still owns at its real end is abandoned then.
    thread->ExitStatus = exitStatus;
    thread->Header.SignalState = 1;
    unwaitObjectLocked(&thread->Header);
}

bool threadHasEnded(PKTHREAD thread, NTSTATUS* exitStatus) {
    DispatcherGuard lock(dispatcherLock());
    if (exitStatus != nullptr) *exitStatus = thread->ExitStatus;
    return thread->Header.SignalState != 0;
}

}  // namespace platform
