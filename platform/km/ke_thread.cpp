// Thread objects and system threads. A system thread runs its start routine on
// its own OS thread at PASSIVE_LEVEL in the system process; at its end its owned
// mutexes are abandoned and its object is signalled. Any other OS thread that
// enters the kernel (a test's main thread, DPC processors, workers, user-mode
// threads) gets a thread object on first use, kept per machine: it is released
// when the OS thread ends or when the machine that made it shuts down.
#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/km/kernel_core.h"
#include "platform/km/ke_dispatcher.h"
#include "platform/km/ob.h"
#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr KPRIORITY kDefaultPriority = 8;

void deleteThread(PVOID body) {
    auto* thread = static_cast<PKTHREAD>(body);
    delete thread->Control;
    thread->Control = nullptr;
}

OBJECT_TYPE g_threadType{"Thread", deleteThread, nullptr};
POBJECT_TYPE g_threadTypePointer = &g_threadType;

std::atomic<ULONG_PTR> g_nextThreadId{0};
std::atomic<uint64_t> g_generation{0};
std::atomic<unsigned> g_failSystemThreads{0};

// Thrown by PsTerminateSystemThread, caught by the thread's trampoline.
struct SystemThreadExit {
    NTSTATUS status;
};

// Thread objects made for OS threads the stand-in did not start.
struct AdoptedThreads {
    std::mutex mutex;
    uint64_t generation = 0;
    std::vector<PKTHREAD> threads;
};

AdoptedThreads& adoptedThreads() {
    static auto* adopted = new AdoptedThreads;
    return *adopted;
}

void releaseAdopted(PKTHREAD thread, bool onItsOwnThread);

struct CurrentThread {
    uint64_t generation = 0;
    PKTHREAD thread = nullptr;
    bool adopted = false;

    ~CurrentThread() {
        if (!adopted || thread == nullptr) return;
        auto& registry = adoptedThreads();
        {
            std::lock_guard guard(registry.mutex);
            if (registry.generation != generation) return;  // its machine already released it
            auto it = std::find(registry.threads.begin(), registry.threads.end(), thread);
            if (it == registry.threads.end()) return;
            registry.threads.erase(it);
        }
        releaseAdopted(thread, true);
    }
};

thread_local CurrentThread t_current;

// Thread-local objects end in the reverse order of their first use; touching the
// thread state first keeps it alive while the thread object is released.
CurrentThread& current() {
    threadState();
    return t_current;
}

PKTHREAD createThreadObject(bool system) {
    auto* thread = static_cast<PKTHREAD>(createObject(*PsThreadType, sizeof(KTHREAD)));
    thread->Header.Type = ThreadObject;
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    InitializeListHead(&thread->MutantListHead);
    thread->UniqueThread = reinterpret_cast<HANDLE>(g_nextThreadId.fetch_add(4) + 4);
    thread->Priority = kDefaultPriority;
    thread->SystemThread = system ? TRUE : FALSE;
    thread->ExitStatus = STATUS_PENDING;
    thread->Control = new ThreadControl;
    return thread;
}

// Mutexes the ending thread owns are about to be abandoned: drop their records
// from the verifier's list of locks this OS thread holds.
void forgetOwnedMutexesLocked(PKTHREAD thread) {
    for (PLIST_ENTRY e = thread->MutantListHead.Flink; e != &thread->MutantListHead; e = e->Flink) {
        noteLockReleased(CONTAINING_RECORD(e, KMUTANT, MutantListEntry));
    }
}

size_t ownedMutexCountLocked(PKTHREAD thread) {
    size_t count = 0;
    for (PLIST_ENTRY e = thread->MutantListHead.Flink; e != &thread->MutantListHead; e = e->Flink) ++count;
    return count;
}

void releaseAdopted(PKTHREAD thread, bool onItsOwnThread) {
    {
        DispatcherGuard lock(dispatcherLock());
        if (onItsOwnThread) forgetOwnedMutexesLocked(thread);
        endThreadLocked(thread, STATUS_SUCCESS);
    }
    if (onItsOwnThread) {
        if (threadState().thread == thread) threadState().thread = nullptr;
        t_current = CurrentThread{};
    }
    ObDereferenceObject(thread);
}

void systemThreadMain(PKTHREAD thread, uint64_t generation, KernelCore* core) {
    auto& state = threadState();
    state.irql = PASSIVE_LEVEL;
    state.thread = thread;
    state.process = nullptr;  // the system process
    current() = CurrentThread{generation, thread, false};

    NTSTATUS exitStatus = STATUS_SUCCESS;
    ThreadControl* control = thread->Control;
    try {
        control->startRoutine(control->startContext);
    } catch (const SystemThreadExit& exit) {
        exitStatus = exit.status;
    } catch (...) {
        bugCheck("SYSTEM_THREAD_EXCEPTION_NOT_HANDLED", "system thread %p (start routine %p) let an exception escape",
                 (void*)thread, (void*)control->startRoutine);
    }
    if (state.irql != PASSIVE_LEVEL) {
        bugCheck("SYSTEM_THREAD_EXIT_AT_RAISED_IRQL", "system thread %p (start routine %p) ended at IRQL %u",
                 (void*)thread, (void*)control->startRoutine, state.irql);
    }
    {
        DispatcherGuard lock(dispatcherLock());
        // Mutexes it still owns are abandoned; any other lock it holds is a bug.
        size_t others = heldLockCount() - std::min<size_t>(heldLockCount(), ownedMutexCountLocked(thread));
        if (others != 0) {
            bugCheck("SYSTEM_THREAD_EXIT_HOLDING_LOCK", "system thread %p (start routine %p) ended holding %zu lock(s)",
                     (void*)thread, (void*)control->startRoutine, others);
        }
        forgetOwnedMutexesLocked(thread);
        endThreadLocked(thread, exitStatus);
    }
    core->systemThreadEnded();
    state.thread = nullptr;
    t_current = CurrentThread{};
    ObDereferenceObject(thread);  // the reference the running thread held
}

}  // namespace

void beginThreadGeneration(uint64_t generation) {
    auto& registry = adoptedThreads();
    std::lock_guard guard(registry.mutex);
    registry.generation = generation;
    registry.threads.clear();
    g_failSystemThreads.store(0);
    g_generation.store(generation, std::memory_order_release);
}

void releaseAdoptedThreads() {
    std::vector<PKTHREAD> threads;
    {
        auto& registry = adoptedThreads();
        std::lock_guard guard(registry.mutex);
        threads.swap(registry.threads);
    }
    PKTHREAD mine = current().thread;
    for (PKTHREAD thread : threads) releaseAdopted(thread, thread == mine);
}

void endThreadGeneration() {
    releaseAdoptedThreads();
    auto& registry = adoptedThreads();
    std::lock_guard guard(registry.mutex);
    registry.generation = 0;
    g_generation.store(0, std::memory_order_release);
}

void endCurrentThread(NTSTATUS exitStatus) {
    CurrentThread& me = current();
    if (me.thread == nullptr || me.generation != g_generation.load(std::memory_order_acquire)) return;
    if (!me.adopted) PsTerminateSystemThread(exitStatus);
    PKTHREAD thread = me.thread;
    {
        auto& registry = adoptedThreads();
        std::lock_guard guard(registry.mutex);
        auto it = std::find(registry.threads.begin(), registry.threads.end(), thread);
        if (it == registry.threads.end()) return;
        registry.threads.erase(it);
    }
    {
        DispatcherGuard lock(dispatcherLock());
        forgetOwnedMutexesLocked(thread);
        endThreadLocked(thread, exitStatus);
    }
    threadState().thread = nullptr;
    t_current = CurrentThread{};
    ObDereferenceObject(thread);
}

void failNextSystemThreadCreations(unsigned count) { g_failSystemThreads.store(count); }

}  // namespace platform

POBJECT_TYPE* PsThreadType = &platform::g_threadTypePointer;

PKTHREAD KeGetCurrentThread() {
    auto& current = platform::current();
    uint64_t generation = platform::g_generation.load(std::memory_order_acquire);
    if (current.thread != nullptr && current.generation == generation && generation != 0) return current.thread;
    if (generation == 0) platform::Machine::current();  // stops with NO_MACHINE
    PKTHREAD thread = platform::createThreadObject(false);
    {
        auto& registry = platform::adoptedThreads();
        std::lock_guard guard(registry.mutex);
        if (registry.generation != generation) {
            platform::bugCheck("NO_MACHINE", "KeGetCurrentThread while the machine shuts down");
        }
        registry.threads.push_back(thread);
    }
    current.generation = generation;
    current.thread = thread;
    current.adopted = true;
    platform::threadState().thread = thread;
    return thread;
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

HANDLE PsGetCurrentThreadId() { return KeGetCurrentThread()->UniqueThread; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    platform::DispatcherGuard lock(platform::dispatcherLock());
    KPRIORITY previous = thread->Priority;
    thread->Priority = priority;
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
    platform::DispatcherGuard lock(platform::dispatcherLock());
    return thread->Priority;
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID startContext) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (threadHandle == nullptr || startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    unsigned failures = platform::g_failSystemThreads.load();
    while (failures != 0 && !platform::g_failSystemThreads.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures != 0) return STATUS_INSUFFICIENT_RESOURCES;

    platform::KernelCore& core = platform::Machine::current().kernel();
    PKTHREAD thread = platform::createThreadObject(true);
    thread->Control->startRoutine = startRoutine;
    thread->Control->startContext = startContext;
    // The handle exists before the thread runs, so the object outlives a thread
    // that ends at once; the creation reference belongs to the running thread.
    platform::Process& system = platform::systemProcess();
    *threadHandle = system.insertHandle(thread, desiredAccess);
    if (clientId != nullptr) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(system.id()));
        clientId->UniqueThread = thread->UniqueThread;
    }
    uint64_t generation = core.generation();
    platform::KernelCore* corePointer = &core;
    core.startSystemThread([thread, generation, corePointer] {
        platform::systemThreadMain(thread, generation, corePointer);
    });
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    auto& current = platform::current();
    if (current.thread == nullptr || current.adopted || !current.thread->SystemThread ||
        current.generation != platform::g_generation.load(std::memory_order_acquire)) {
        platform::bugCheck("PS_TERMINATE_NOT_SYSTEM_THREAD", "PsTerminateSystemThread called from a thread that is "
                           "not a system thread (%p)", (void*)current.thread);
    }
    throw platform::SystemThreadExit{exitStatus};
}
