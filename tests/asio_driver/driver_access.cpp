/*
 * Casts the IASIO pointers the tests hold back to the concrete driver object and reads its state,
 * error text and request slots. Create supplies that pointer by the same creation function a
 * second attempt is checked against, and the readers work only while the pointer is unreleased.
 */
#include "tests/asio_driver/driver_access.h"

#include "user/asio/asio_driver.h"

namespace ua::test::driver {

namespace {
CKivAsioDriver* of(IASIO* asio) { return static_cast<CKivAsioDriver*>(asio); }
}  // namespace

IASIO* Create() {
    HRESULT hr = S_OK;
    CUnknown* unknown = CKivAsioDriver::CreateDriverInstance(nullptr, &hr);
    if (unknown == nullptr) return nullptr;
    void* object = nullptr;
    // The class id doubles as the interface id here, so the query passes asioClassId rather than a
    // separate IID.
    if (unknown->NonDelegatingQueryInterface(kModelProfile.asioClassId, &object) != S_OK) return nullptr;
    return static_cast<IASIO*>(object);
}

bool CreateFunctionRefuses() {
    HRESULT hr = S_OK;
    return CKivAsioDriver::CreateDriverInstance(nullptr, &hr) == nullptr;
}

LONG State(IASIO* asio) { return of(asio)->State(); }
const char* ErrorText(IASIO* asio) { return of(asio)->ErrorText(); }
ULONG ResetPending(IASIO* asio) { return of(asio)->ResetPending(); }
ULONG BufferFrames(IASIO* asio) { return of(asio)->bufferFrames; }
bool IsCurrent(IASIO* asio) { return CurrentDriverObject() == (asio != nullptr ? of(asio) : nullptr); }

const unsigned char* SlotBuffer(IASIO* asio, int slot, ULONG* length) {
    *length = of(asio)->requests[slot].length;
    return of(asio)->requests[slot].buffer;
}

bool SlotHasEvent(IASIO* asio, int slot) { return of(asio)->requests[slot].overlapped.hEvent != nullptr; }

}  // namespace ua::test::driver
