// The interface is called through its table: a driver compiled against this
// header must answer each method in the slot a host calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/asio/asio.h"

namespace {

// Records which method each slot reached.
class SlotRecorder final : public IASIO {
public:
    // The names in the order of the calls, so a test can check sequence as well as target.
    std::vector<std::string> calls;

    // The comma operator records the call, drops note's result and returns the value after it.
    // This method, AddRef and Release take slots 0 to 2.
    HRESULT QueryInterface(REFIID, void**) override { return note("QueryInterface"), E_NOINTERFACE; }
    ULONG AddRef() override { return note("AddRef"), 1; }
    // Returns 1 and never deletes, as the recorder is a local variable of the test.
    ULONG Release() override { return note("Release"), 1; }
    ASIOBool init(void*) override { return note("init"), ASIOTrue; }
    void getDriverName(char*) override { note("getDriverName"); }
    int32_t getDriverVersion() override { return note("getDriverVersion"), 1; }
    void getErrorMessage(char*) override { note("getErrorMessage"); }
    ASIOError start() override { return note("start"); }
    ASIOError stop() override { return note("stop"); }
    ASIOError getChannels(int32_t*, int32_t*) override { return note("getChannels"); }
    ASIOError getLatencies(int32_t*, int32_t*) override { return note("getLatencies"); }
    ASIOError getBufferSize(int32_t*, int32_t*, int32_t*, int32_t*) override { return note("getBufferSize"); }
    ASIOError canSampleRate(ASIOSampleRate) override { return note("canSampleRate"); }
    ASIOError getSampleRate(ASIOSampleRate*) override { return note("getSampleRate"); }
    ASIOError setSampleRate(ASIOSampleRate) override { return note("setSampleRate"); }
    ASIOError getClockSources(ASIOClockSource*, int32_t*) override { return note("getClockSources"); }
    ASIOError setClockSource(int32_t) override { return note("setClockSource"); }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return note("getSamplePosition"); }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return note("getChannelInfo"); }
    ASIOError createBuffers(ASIOBufferInfo*, int32_t, int32_t, ASIOCallbacks*) override {
        return note("createBuffers");
    }
    ASIOError disposeBuffers() override { return note("disposeBuffers"); }
    ASIOError controlPanel() override { return note("controlPanel"); }
    ASIOError future(int32_t, void*) override { return note("future"); }
    ASIOError outputReady() override { return note("outputReady"); }

private:
    // Returns ASE_OK so that the methods with an ASIOError result can return the note itself.
    ASIOError note(const char* name) {
        calls.emplace_back(name);
        return ASE_OK;
    }
};

// The table as a host sees it: the object's first word points at the slots.
template <typename R, typename... A>
R callSlot(IASIO* object, size_t slot, A... args) {
    // Two steps: the object's address is read as a pointer to its table, and the table is then
    // indexed by slot.
    void** table = *reinterpret_cast<void***>(object);
    // Passes the object as an ordinary first argument, which relies on a virtual method taking its
    // `this` the same way. R and A must match the method's real signature, since nothing checks
    // them.
    return reinterpret_cast<R (*)(IASIO*, A...)>(table[slot])(object, args...);
}

TEST(AsioInterface, MethodsSitInTheirSlots) {
    SlotRecorder driver;
    IASIO* asio = &driver;
    // Slot 3 is the first after the three of IUnknown. The cast makes the argument deduce as a
    // pointer type and not as nullptr_t.
    callSlot<ASIOBool>(asio, 3, static_cast<void*>(nullptr));
    callSlot<void>(asio, 4, static_cast<char*>(nullptr));
    callSlot<int32_t>(asio, 5);
    callSlot<ASIOError>(asio, 7);
    callSlot<ASIOError>(asio, 8);
    callSlot<ASIOError>(asio, 9, static_cast<int32_t*>(nullptr), static_cast<int32_t*>(nullptr));
    // The literal has to be a double: an integer 44100 would be passed as another type than the
    // sample rate the method takes.
    callSlot<ASIOError>(asio, 12, 44100.0);
    callSlot<ASIOError>(asio, 17, static_cast<ASIOSamples*>(nullptr), static_cast<ASIOTimeStamp*>(nullptr));
    callSlot<ASIOError>(asio, 19, static_cast<ASIOBufferInfo*>(nullptr), 0, 0, static_cast<ASIOCallbacks*>(nullptr));
    callSlot<ASIOError>(asio, 20);
    callSlot<ASIOError>(asio, 21);
    callSlot<ASIOError>(asio, 22, 0, static_cast<void*>(nullptr));
    callSlot<ASIOError>(asio, 23);
    // Slots left out, such as 6, 10 and 11, are still covered in part: a method added or removed
    // among them would shift the later ones, and wrong names would turn up here.
    const std::vector<std::string> expected = {"init",          "getDriverName",  "getDriverVersion", "start",
                                               "stop",          "getChannels",    "canSampleRate",
                                               "getSamplePosition", "createBuffers", "disposeBuffers",
                                               "controlPanel",  "future",         "outputReady"};
    EXPECT_EQ(driver.calls, expected);
}

}  // namespace
