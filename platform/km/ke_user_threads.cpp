// What the user-mode stand-in asks of thread objects: their end state, and the
// abandonment of a thread that cannot be stopped (TerminateThread).
#include "platform/km/ke_dispatcher.h"

namespace platform {

void abandonThread(PKTHREAD thread, NTSTATUS exitStatus) {
    DispatcherGuard lock(dispatcherLock());
    if (thread->Header.SignalState == 0) endThreadLocked(thread, exitStatus);
}

bool threadHasEnded(PKTHREAD thread, NTSTATUS* exitStatus) {
    DispatcherGuard lock(dispatcherLock());
    if (exitStatus != nullptr) *exitStatus = thread->ExitStatus;
    return thread->Header.SignalState != 0;
}

}  // namespace platform
