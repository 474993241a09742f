// Inside the Win32 stand-in: the machine-wide state (named-object namespace,
// processes, message atoms, ...), the bodies of the synchronisation objects and
// the security helpers. Only platform/win32 sources include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/km/ke.h"
#include "platform/km/machine_local.h"
#include "platform/km/ob.h"
#include "platform/win32/faults.h"
#include "platform/win32/mmdeviceapi.h"
#include "platform/win32/processthreadsapi.h"
#include "platform/win32/process.h"
#include "platform/win32/securitybaseapi.h"
#include "platform/win32/synchapi.h"

namespace platform::win32 {

// ---- Texts ----------------------------------------------------------------------

std::u16string_view textOf(LPCWSTR text);  // empty for null
char16_t foldChar(char16_t c);               // ASCII upper case
bool equalNoCase(std::u16string_view a, std::u16string_view b);
std::u16string foldText(std::u16string_view text);

// ---- Security -------------------------------------------------------------------

struct GenericMapping {
    ACCESS_MASK read, write, execute, all;
};
ACCESS_MASK mapGeneric(ACCESS_MASK mask, const GenericMapping& mapping);

using SidBytes = std::vector<BYTE>;
struct AceCopy {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    SidBytes sid;
};
// An object's own copy of the security it was created with.
struct SecurityCopy {
    bool daclPresent = false;
    bool nullDacl = false;
    std::vector<AceCopy> aces;
    SidBytes owner;
    bool inheritHandle = false;
};

size_t sidLength(const void* sid);  // 0 for an invalid SID
bool sidValid(const void* sid, size_t available = SECURITY_MAX_SID_SIZE);
SidBytes sidFromText(std::u16string_view text);  // empty when malformed
std::u16string sidText(const void* sid);
// Reads a descriptor in absolute or self-relative form; false when malformed.
bool copyDescriptor(const void* descriptor, SecurityCopy* copy);
// The security a named object gets: the caller's attributes, or the default DACL
// (the creator's user and the system, all access) without them.
bool securityFromAttributes(const SECURITY_ATTRIBUTES* attributes, const ProcessIdentity& creator,
                            const GenericMapping& mapping, SecurityCopy* copy);
// Access check of `desired` (generic rights mapped) against the DACL for `who`;
// the granted rights in *granted.
bool accessCheck(const SecurityCopy& security, ACCESS_MASK desired, const GenericMapping& mapping,
                 const ProcessIdentity& who, ACCESS_MASK* granted);
// The self-relative form of the copy, owner and DACL as asked.
std::vector<BYTE> selfRelative(const SecurityCopy& security, SECURITY_INFORMATION what);

// ---- Synchronisation objects -------------------------------------------------------

enum class SyncKind { Event, Mutex, Semaphore };

// The mirror of a mutex's ownership kept beside the kernel's, so that a release by
// a thread that does not own it fails (the kernel would stop) and a process's end
// can abandon what was taken in it.
struct MutexOwnership {
    PKTHREAD owner = nullptr;  // referenced while recorded
    ULONG processId = 0;       // the process it was taken in
    ULONG depth = 0;
};

// The body of a Win32 event, mutex or semaphore: the dispatcher object first.
struct SyncObject {
    union {
        KEVENT event;
        KMUTANT mutant;
        KSEMAPHORE semaphore;
    };
    SyncKind kind = SyncKind::Event;
    std::u16string name;  // the namespace path, empty when unnamed
    SecurityCopy security;
    std::mutex lock;      // guards what follows
    MutexOwnership ownership;
    std::map<std::pair<ULONG, HANDLE>, ACCESS_MASK> handleAccess;  // by process id and handle

    SyncObject() {}
    ~SyncObject() {}
    PVOID dispatcherObject() { return &event; }
};

POBJECT_TYPE syncObjectType(SyncKind kind);
const GenericMapping& syncMapping(SyncKind kind);
// The object behind a handle of the calling process, referenced; null (with the
// last error set to ERROR_INVALID_HANDLE) for another kind of object.
SyncObject* referenceSync(HANDLE handle, SyncKind kind);
SyncObject* referenceAnySync(HANDLE handle);
// The access the handle was opened with (all access when not recorded).
ACCESS_MASK handleAccess(SyncObject* object, HANDLE handle);
// After a wait took a mutex: the calling thread owns it once more.
void noteMutexAcquired(SyncObject* mutex, bool abandoned);

// ---- Pseudo-handles ----------------------------------------------------------------

inline HANDLE const kCurrentProcessHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
inline HANDLE const kCurrentThreadHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// ---- Threads --------------------------------------------------------------------------

// A thread of CreateThread, shared by its OS thread and the machine's table.
struct UserThread {
    UserThread() = default;
    ~UserThread();
    PKTHREAD thread = nullptr;  // its kernel object, referenced
    Process* process = nullptr;
    ULONG processId = 0;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    KEVENT termination;  // set by TerminateThread: ends the thread's waits
    std::atomic<bool> abandoned{false};
    std::thread os;

    std::mutex mutex;  // guards what follows
    std::condition_variable changed;
    bool ready = false;      // the OS thread has its kernel object
    bool published = false;  // CreateThread has its handle
    ULONG suspendCount = 0;
    bool terminated = false;
    DWORD terminateCode = 0;
    bool exiting = false;   // past its routine: its exit code is decided
    bool finished = false;  // its OS thread is done with the platform
};

// Thrown from the platform calls of a thread that TerminateThread abandoned or
// that called ExitThread; caught where the thread began.
struct ThreadUnwind {
    bool exit = false;
    DWORD code = 0;
};
// Throws ThreadUnwind when the calling thread was abandoned (not while its stack
// is already unwinding, so that destructors may still close and wait).
void unwindIfTerminated();
// The termination event a wait-any of the calling thread adds to its objects;
// null for threads TerminateThread cannot reach and while unwinding.
PKEVENT terminationEventOfCurrentThread();
// The end of an OS thread's Win32 life, before its kernel identity ends: its
// registry notifications bound to the thread end, its mutex records go.
void endWin32Thread(NTSTATUS exitStatus);
// Process end: abandons the process's CreateThread threads with the exit code
// and waits for their OS threads (stopping the machine when one does not end).
// kAllProcesses: every thread left (the machine's end).
constexpr ULONG kAllProcesses = ~ULONG{0};
void endThreadsOf(struct Win32State& s, ULONG processId, DWORD exitCode);
// The calling thread ends: its registry notifications registered without
// REG_NOTIFY_THREAD_AGNOSTIC end and signal their events.
void endRegistryNotificationsOfCurrentThread();
// Abandons the Win32 mutexes `thread` owns (TerminateThread).
void abandonMutexesOfThread(PKTHREAD thread);

// ---- Process objects -------------------------------------------------------------------

// The body of a process handle's object: the dispatcher object first.
struct ProcessBody {
    KEVENT exited;
    ULONG processId;
    UINT exitCode;  // valid once exited is set
};
POBJECT_TYPE processObjectType();
ProcessBody* createProcessObject(ULONG processId);  // referenced
void signalProcessObject(ProcessBody* object, UINT exitCode);

// ---- Modules ----------------------------------------------------------------------------

// A library loaded into one process; its address is the module handle.
struct LoadedLibrary {
    ULONG processId = 0;
    std::u16string path;    // the Windows path it was loaded by
    std::u16string folded;  // the same in lower case, for comparisons
    void* host = nullptr;   // the host's handle of the shared object
    unsigned loads = 0;
};
// Unloads the libraries a process left loaded (its end); kAllProcesses: all.
void unloadLibrariesOf(struct Win32State& s, ULONG processId);

// ---- Windows ----------------------------------------------------------------------------

// The calling thread ends: its windows, timers and queue go; senders waiting on it return.
void endWindowsOfCurrentThread();
// A process ends: its windows, timers and window classes go.
void endWindowsOfProcess(ULONG processId);

// ---- Machine-wide state ---------------------------------------------------------------

struct DeviceInfoSet;

struct Win32State {
    Win32State();
    ~Win32State();

    // Named objects by namespace path; an entry goes with the object's last handle.
    std::mutex namespaceMutex;
    std::map<std::u16string, SyncObject*> names;
    std::set<SyncObject*> mutexes;  // every live Win32 mutex, for the process-end scan

    std::mutex processMutex;
    std::map<Process*, UserProcess*> processes;

    std::mutex threadMutex;
    std::map<PKTHREAD, std::shared_ptr<UserThread>> threads;  // until joined

    std::mutex atomMutex;
    std::map<std::u16string, UINT> messageAtoms;  // by folded text
    UINT nextMessage = 0xC000;

    std::mutex setMutex;
    std::map<DeviceInfoSet*, ULONG> deviceInfoSets;  // set -> owning process id

    std::mutex comMutex;
    std::vector<std::pair<CLSID, HRESULT (*)(REFIID, void**)>> comClasses;
    std::map<ULONG, std::vector<HMODULE>> comServers;  // per process: the servers COM loaded
    std::map<ULONG, unsigned> comThreads;              // per process: threads with COM initialised

    // Recursive: a module's constructors may ask for module handles while it loads.
    std::recursive_mutex moduleMutex;
    struct ModuleFile {
        std::u16string path;  // as installed
        std::string host;     // the shared object behind it
    };
    std::map<std::u16string, ModuleFile> moduleFiles;  // by folded Windows path
    std::vector<std::unique_ptr<LoadedLibrary>> libraries;

    struct Endpoint {
        AudioEndpointSettings spec;
        std::vector<DWORD> resets;
    };
    std::mutex endpointMutex;
    std::vector<Endpoint> endpoints;

    std::mutex faultMutex;
    struct Fault {
        DWORD error = 0;
        unsigned skip = 0;
        unsigned count = 0;
    };
    Fault faults[static_cast<size_t>(Win32Call::Count)];
};

Win32State& state();
Win32State* tryState();

// Frees the device information sets a process left (its end).
void freeDeviceInfoSetsOf(ULONG processId);
// Abandons the mutexes taken in the process and still owned (its end).
void abandonMutexesOf(ULONG processId);
// Forgets the calling thread's ownership records before its kernel identity ends.
void forgetMutexesOfCurrentThread();

}  // namespace platform::win32
