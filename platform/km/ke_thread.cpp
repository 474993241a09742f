// Thread objects and system threads. A system thread runs its start routine at
// PASSIVE_LEVEL in the system process, on a stack of its own beside its OS
// thread's: PsTerminateSystemThread leaves that stack for the OS thread's own
// and abandons it, so the call never returns and nothing of the driver's unwinds
// (no destructor runs, no catch sees it), as on Windows. A thread may end only
// at PASSIVE_LEVEL holding no spin lock and owning no kernel mutex; then its
// object is signalled. Any other OS thread that enters the kernel (a test's
// main thread, DPC processors, workers, user-mode threads) gets a thread object
// on first use, kept per machine: it is released when the OS thread ends or
// when the machine that made it shuts down, and its owned mutexes are abandoned.
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

// gcc names the sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define UA_STACKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UA_STACKS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define UA_STACKS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UA_STACKS_TSAN 1
#endif
#endif

#if defined(UA_STACKS_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(UA_STACKS_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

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

// The stack a system thread's start routine runs on, and the OS thread's own
// context it goes back to when the routine returns or the thread terminates.
struct SystemThreadStack {
    ucontext_t home{};
    ucontext_t routine{};
    void* mapping = nullptr;  // a guard page, then the stack
    size_t mappingSize = 0;
    PKTHREAD thread = nullptr;
    NTSTATUS exitStatus = STATUS_SUCCESS;
#if defined(UA_STACKS_ASAN)
    void* homeFakeStack = nullptr;
    const void* homeBottom = nullptr;
    size_t homeSize = 0;
#endif
#if defined(UA_STACKS_TSAN)
    void* homeFiber = nullptr;
    void* routineFiber = nullptr;
#endif
};

// Room for the driver's frames with the sanitizers' redzones; pages are only
// committed as they are touched.
constexpr size_t kSystemThreadStackBytes = size_t{8} << 20;

thread_local SystemThreadStack* t_systemStack = nullptr;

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

const char* firstOwnedMutexText(PKTHREAD thread, char* text, size_t size) {
    snprintf(text, size, "%p", static_cast<void*>(CONTAINING_RECORD(thread->MutantListHead.Flink, KMUTANT,
                                                                     MutantListEntry)));
    return text;
}

// What a system thread must not carry past its end, checked before anything of
// it is released: spin locks and queued locks, kernel mutexes, a raised IRQL.
// `routine` names the way it ends.
void checkSystemThreadMayEnd(PKTHREAD thread, const char* routine, bool atCall) {
    auto& state = threadState();
    const void* startRoutine = reinterpret_cast<const void*>(thread->Control->startRoutine);
    size_t mutexes;
    char firstMutex[32] = "";
    const void* firstSpinLock = nullptr;
    {
        DispatcherGuard lock(dispatcherLock());
        mutexes = ownedMutexCountLocked(thread);
        if (mutexes != 0) firstOwnedMutexText(thread, firstMutex, sizeof(firstMutex));
        for (const HeldLock& held : state.heldLocks) {
            bool isMutex = false;
            for (PLIST_ENTRY e = thread->MutantListHead.Flink; e != &thread->MutantListHead; e = e->Flink) {
                isMutex = isMutex || CONTAINING_RECORD(e, KMUTANT, MutantListEntry) == held.lock;
            }
            if (!isMutex) {
                firstSpinLock = held.lock;
                break;
            }
        }
    }
    if (firstSpinLock != nullptr) {
        bugCheck("SYSTEM_THREAD_EXIT_HOLDING_LOCK", "%s: system thread %p (start routine %p) ends holding lock %p",
                 routine, (void*)thread, startRoutine, firstSpinLock);
    }
    if (mutexes != 0) {
        bugCheck("THREAD_TERMINATE_HELD_MUTEX", "%s: system thread %p (start routine %p) ends owning %zu kernel "
                 "mutex(es), the first %s", routine, (void*)thread, startRoutine, mutexes, firstMutex);
    }
    if (atCall) {
        requireIrqlAtMost(PASSIVE_LEVEL, routine);
    } else if (state.irql != PASSIVE_LEVEL) {
        bugCheck("SYSTEM_THREAD_EXIT_AT_RAISED_IRQL", "system thread %p (start routine %p) ended at IRQL %u",
                 (void*)thread, startRoutine, state.irql);
    }
}

// Back to the OS thread's own stack, for good: the routine's frames stay where
// they are, unwound by nobody, and the stack goes with them.
[[noreturn]] void leaveSystemThreadStack(SystemThreadStack& stack) {
#if defined(UA_STACKS_ASAN)
    __sanitizer_start_switch_fiber(nullptr, stack.homeBottom, stack.homeSize);
#endif
#if defined(UA_STACKS_TSAN)
    __tsan_switch_to_fiber(stack.homeFiber, 0);
#endif
    setcontext(&stack.home);
    std::abort();  // setcontext returns only on failure
}

void runStartRoutine() {
    SystemThreadStack& stack = *t_systemStack;
#if defined(UA_STACKS_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &stack.homeBottom, &stack.homeSize);
#endif
    ThreadControl* control = stack.thread->Control;
    try {
        control->startRoutine(control->startContext);
    } catch (...) {
        bugCheck("SYSTEM_THREAD_EXCEPTION_NOT_HANDLED", "system thread %p (start routine %p) let an exception escape",
                 (void*)stack.thread, (void*)control->startRoutine);
    }
    checkSystemThreadMayEnd(stack.thread, "the start routine's return", false);
    stack.exitStatus = STATUS_SUCCESS;
    leaveSystemThreadStack(stack);
}

// Runs the thread's start routine on a stack of its own; returns when the
// routine returns or the thread calls PsTerminateSystemThread.
NTSTATUS runOnSystemThreadStack(PKTHREAD thread) {
    SystemThreadStack stack;
    stack.thread = thread;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stack.mappingSize = kSystemThreadStackBytes + page;
    stack.mapping = mmap(nullptr, stack.mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack.mapping == MAP_FAILED) bugCheck("NO_MEMORY", "no stack for system thread %p", (void*)thread);
    mprotect(stack.mapping, page, PROT_NONE);  // an overflow faults instead of running into other memory
    char* bottom = static_cast<char*>(stack.mapping) + page;

    getcontext(&stack.routine);
    stack.routine.uc_stack.ss_sp = bottom;
    stack.routine.uc_stack.ss_size = kSystemThreadStackBytes;
    stack.routine.uc_link = nullptr;
    makecontext(&stack.routine, runStartRoutine, 0);
    t_systemStack = &stack;
#if defined(UA_STACKS_ASAN)
    __sanitizer_start_switch_fiber(&stack.homeFakeStack, bottom, kSystemThreadStackBytes);
#endif
#if defined(UA_STACKS_TSAN)
    stack.homeFiber = __tsan_get_current_fiber();
    stack.routineFiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(stack.routineFiber, 0);
#endif
    // getcontext returns a second time when the routine's side comes back here
    // (swapcontext would do, but AddressSanitizer warns about it at every use).
    volatile bool started = false;
    getcontext(&stack.home);
    if (!started) {
        started = true;
        setcontext(&stack.routine);
        std::abort();  // setcontext returns only on failure
    }
#if defined(UA_STACKS_ASAN)
    __sanitizer_finish_switch_fiber(stack.homeFakeStack, nullptr, nullptr);
    // The abandoned frames leave their redzones poisoned.
    __asan_unpoison_memory_region(bottom, kSystemThreadStackBytes);
#endif
#if defined(UA_STACKS_TSAN)
    __tsan_destroy_fiber(stack.routineFiber);
#endif
    t_systemStack = nullptr;
    munmap(stack.mapping, stack.mappingSize);
    return stack.exitStatus;
}

void systemThreadMain(PKTHREAD thread, uint64_t generation, KernelCore* core) {
    auto& state = threadState();
    state.irql = PASSIVE_LEVEL;
    state.thread = thread;
    state.process = nullptr;  // the system process
    current() = CurrentThread{generation, thread, false};

    const NTSTATUS exitStatus = runOnSystemThreadStack(thread);
    {
        DispatcherGuard lock(dispatcherLock());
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
    platform::setObjectOrigin(thread, "system thread, start routine " +
                                          platform::describeCode(reinterpret_cast<const void*>(startRoutine)));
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
    platform::SystemThreadStack* stack = platform::t_systemStack;
    if (current.thread == nullptr || current.adopted || !current.thread->SystemThread || stack == nullptr ||
        stack->thread != current.thread ||
        current.generation != platform::g_generation.load(std::memory_order_acquire)) {
        platform::bugCheck("PS_TERMINATE_NOT_SYSTEM_THREAD", "PsTerminateSystemThread called from a thread that is "
                           "not a system thread (%p)", (void*)current.thread);
    }
    platform::checkSystemThreadMayEnd(current.thread, "PsTerminateSystemThread", true);
    stack->exitStatus = exitStatus;
    platform::leaveSystemThreadStack(*stack);
}
