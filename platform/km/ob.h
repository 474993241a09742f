// Object manager: reference-counted objects with a type, and per-process handle
// tables. Kernel handles (OBJ_KERNEL_HANDLE, and every handle created by the
// system process) live in the system process's table and have the top bit set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/ntstatus.h"
#include "platform/km/types.h"

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

inline VOID InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID securityDescriptor) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->Attributes = attributes;
    p->ObjectName = name;
    p->SecurityDescriptor = securityDescriptor;
    p->SecurityQualityOfService = nullptr;
}

constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* ExSemaphoreObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* CmKeyObjectType;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                    KPROCESSOR_MODE accessMode);
LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSTATUS ZwClose(HANDLE handle);
#define NtClose ZwClose

// An object type. The procedures are optional.
struct OBJECT_TYPE {
    const char* Name;
    // Runs when the last reference goes, before the memory is freed.
    void (*DeleteProcedure)(PVOID body);
    // Runs when a handle to the object is closed; `remainingHandles` counts the
    // handles still open to it (0: this was the last, as IRP_MJ_CLEANUP needs).
    void (*CloseProcedure)(PVOID body, ULONG remainingHandles);
};

namespace platform {

class Machine;

// Creates an object with one reference; the body is zeroed and `bodySize` long.
PVOID createObject(POBJECT_TYPE type, size_t bodySize);
// What made the object ("system thread, start routine ...", a key's path), for
// the leak report at teardown.
void setObjectOrigin(PVOID body, std::string origin);
// A code address as "symbol in module" or "address (module+offset)".
std::string describeCode(const void* address);
// Machine teardown: objects made in `machine` that are still referenced stop the
// program with OBJECT_REFERENCE_LEAKED, naming their types and origins.
void checkObjectLeaks(Machine& machine);
POBJECT_TYPE objectType(PVOID body);
LONG_PTR objectReferenceCount(PVOID body);
ULONG objectHandleCount(PVOID body);
// Number of objects alive in the process (for leak checks).
size_t liveObjectCount();

class Process {
public:
    Process(std::string imageName, bool isSystem);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    const std::string& imageName() const { return imageName_; }
    bool isSystem() const { return isSystem_; }
    ULONG id() const { return id_; }

    // Inserts a handle, taking a reference on the object.
    HANDLE insertHandle(PVOID object, ACCESS_MASK access);
    // A handle the machine itself keeps until its teardown closes it.
    HANDLE insertMachineHandle(PVOID object);
    // Returns a referenced object; STATUS_INVALID_HANDLE or STATUS_OBJECT_TYPE_MISMATCH.
    NTSTATUS referenceByHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object);
    NTSTATUS closeHandle(HANDLE handle);
    size_t handleCount() const;
    // Machine teardown, on the system process: kernel handles a driver left open
    // stop the program with KERNEL_HANDLE_LEAKED, naming their objects.
    void checkHandleLeaks() const;
    void closeAllHandles();

private:
    struct Entry {
        PVOID object = nullptr;
        ACCESS_MASK access = 0;
        bool machineOwned = false;
    };
    HANDLE insert(PVOID object, ACCESS_MASK access, bool machineOwned);
    std::string imageName_;
    bool isSystem_;
    ULONG id_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // index = handle / 4 - 1
};

// The machine's system process; kernel handles live in its table.
Process& systemProcess();
// The process the calling thread runs in (the system process for kernel threads).
Process& currentProcess();
// Runs the calling thread in `process` until the returned guard ends.
class ProcessScope {
public:
    explicit ProcessScope(Process& process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    Process* previous_;
};

bool isKernelHandle(HANDLE handle);

}  // namespace platform
