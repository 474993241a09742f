// State that lives as long as one machine. It is made on first use and destroyed
// at the machine's teardown, when the machine closes the system process's
// handles (after the I/O manager and the kernel core have stopped, before the
// pool's leak check). The layers above the kernel (Plug and Play interfaces, the
// Win32 stand-in) keep their machine-wide tables in one of these.
#pragma once

#include <mutex>

namespace platform {

class Machine;

namespace detail {

struct MachineLocalSlot {
    std::mutex mutex;
    void* value = nullptr;
    Machine* machine = nullptr;
    unsigned long long generation = 0;
    void* (*create)() = nullptr;
    void (*destroy)(void*) = nullptr;
};

// The slot's value for the current machine, made when missing (stops the program
// with NO_MACHINE when no machine runs).
void* machineLocalGet(MachineLocalSlot& slot);
// The slot's value for the current machine, or null when it has none (or no machine runs).
void* machineLocalTryGet(MachineLocalSlot& slot);

}  // namespace detail

template <class T>
class MachineLocal {
public:
    MachineLocal() {
        slot_.create = [] { return static_cast<void*>(new T()); };
        slot_.destroy = [](void* p) { delete static_cast<T*>(p); };
    }
    MachineLocal(const MachineLocal&) = delete;
    MachineLocal& operator=(const MachineLocal&) = delete;

    T& get() { return *static_cast<T*>(detail::machineLocalGet(slot_)); }
    T* tryGet() { return static_cast<T*>(detail::machineLocalTryGet(slot_)); }

private:
    detail::MachineLocalSlot slot_;
};

}  // namespace platform
