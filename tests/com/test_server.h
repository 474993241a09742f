// The interface and classes of the test server module (test_com_server), shared
// by the module and the tests that load it.
#pragma once

#include "platform/com/com.h"
#include "platform/win32/objbase.h"

inline constexpr CLSID CLSID_TestCounter = platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F13}");
// Its create function returns no object.
inline constexpr CLSID CLSID_TestRefusing = platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F14}");
// Registered in the tests under the module but not served by it.
inline constexpr CLSID CLSID_TestAbsent = platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F15}");
inline constexpr IID IID_ITestCounter = platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F20}");

struct ITestCounter : IUnknown {
    virtual LONG Next() = 0;

protected:
    ~ITestCounter() = default;
};

// Exported by the module: its live kit objects (objects and class factories).
using TestServerObjectsFunction = LONG (*)();
// Exported by the module: one allocation with its operator new; false when it was refused.
using TestServerAllocateFunction = bool (*)(size_t bytes);
