/*
 * Walks the present audio interfaces and turns those that belong to the kernel service into
 * records that can be selected. For each interface EnumerateDevices gets the path and device
 * element, filters by service and wave path, fills the record's texts, then has the record query
 * the unit over the path MakeAsioPath derived. A step that fails drops that interface and the walk
 * goes on. Selection is held twice, as selectedIndex_ and as a flag in the record, and Select
 * keeps the two in step.
 */
#include "user/devlib/device_list.h"

#include <memory>
#include <new>
#include <string>

#include "platform/win32/winreg.h"
#include "user/devlib/devlib_trace.h"
#include "user/devlib/wide_text.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

// Room for a 262-character interface path after the detail's size field.
constexpr DWORD kInterfaceDetailBytes = 528;
constexpr DWORD kInstanceIdBufferChars = 261;
constexpr size_t kReservedRecords = 8;

// A REG_SZ property read with its size query first. The data may lack its null.
BOOL readTextProperty(HDEVINFO set, PSP_DEVINFO_DATA element, DWORD property, std::u16string* text) {
    DWORD type = 0;
    DWORD required = 0;
    // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER; success without a buffer,
    // or another error, means there is no text to read.
    if (SetupDiGetDeviceRegistryPropertyW(set, element, property, &type, nullptr, 0, &required) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0) {
        return FALSE;
    }
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[required]);
    if (!buffer) return FALSE;
    // This call writes the size it really returned into `required`, so the length below follows
    // the second read. A value that grew since the size query fails here.
    if (!SetupDiGetDeviceRegistryPropertyW(set, element, property, &type, buffer.get(), required, &required) ||
        type != REG_SZ) {
        return FALSE;
    }
    const WCHAR* chars = reinterpret_cast<const WCHAR*>(buffer.get());
    // Bytes become characters before the search for the null: 10 bytes bound it to 5 characters,
    // so nothing past the buffer is read when the null is absent.
    text->assign(chars, WideLengthWithin(chars, required / sizeof(WCHAR)));
    return TRUE;
}

}  // namespace

BOOL IsDriverService(HDEVINFO set, PSP_DEVINFO_DATA element) {
    std::u16string service;
    if (!readTextProperty(set, element, SPDRP_SERVICE, &service)) return FALSE;
    return WideEquals(service.c_str(), kModelProfile.kernelServiceName) ? TRUE : FALSE;
}

BOOL GetDeviceDescription(HDEVINFO set, PSP_DEVINFO_DATA element, std::u16string* description) {
    return readTextProperty(set, element, SPDRP_DEVICEDESC, description);
}

ptrdiff_t FindWaveReference(const WCHAR* path) { return WideFind(path, kWaveReferencePrefix); }

BOOL ContainsString(const WCHAR* text, const WCHAR* part) { return WideFind(text, part) >= 0 ? TRUE : FALSE; }

// Lower case comes first because the search for the wave reference is case-sensitive. For example,
// "\\?\abc\Wave1" becomes "\\?\abc\wave1", the match is at 7, the cut leaves "\\?\abc", and the
// result is "\\?\abc\asio", which needs 13 characters with its null.
BOOL MakeAsioPath(const WCHAR* interfacePath, WCHAR* asioPath, size_t capacity) {
    // A cut path would open another name, so a path that does not fit is refused.
    const size_t length = WideLengthWithin(interfacePath, kDevicePathChars);
    if (length >= kDevicePathChars) return FALSE;
    std::u16string lower(interfacePath, length);
    for (WCHAR& c : lower) c = WideToLower(c);
    const ptrdiff_t wave = FindWaveReference(lower.c_str());
    if (wave < 0) return FALSE;
    lower.resize(static_cast<size_t>(wave));
    lower += kAsioFileName;
    return WideCopy(asioPath, capacity, lower.c_str()) ? TRUE : FALSE;
}

CDeviceList::CDeviceList() : selectedIndex_(-1) { records_.reserve(kReservedRecords); }

BOOL CDeviceList::EnumerateDevices() {
    // Cleared before SetupAPI is asked, so a failure below leaves an empty list with no selection
    // rather than stale units.
    records_.clear();
    selectedIndex_ = -1;

    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        UA_TRACE_ERROR(DevlibTrace, "SetupDiGetClassDevsW failed %lu", static_cast<unsigned long>(GetLastError()));
        return FALSE;
    }

    BOOL result = TRUE;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &interfaceData)) break;

        std::unique_ptr<BYTE[]> detailBuffer(new (std::nothrow) BYTE[kInterfaceDetailBytes]);
        if (!detailBuffer) {
            UA_TRACE_ERROR(DevlibTrace, "no memory for an interface detail");
            // Records already added stay in the list although the result is FALSE.
            result = FALSE;
            break;
        }
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detailBuffer.get());
        // SetupAPI expects the size of the fixed structure here, not of the whole buffer; the
        // buffer's size goes into the call as its own argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA element{};
        element.cbSize = sizeof(element);
        // Besides the path, this fills `element`, the device behind the interface, which the
        // service, description and instance id lookups below need.
        if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, kInterfaceDetailBytes, nullptr, &element)) {
            UA_TRACE_ERROR(DevlibTrace, "interface %lu: detail failed %lu", static_cast<unsigned long>(index),
                           static_cast<unsigned long>(GetLastError()));
            continue;
        }
        // Interfaces of other drivers, and of ours without a wave subdevice, stop here.
        if (!IsDriverService(set, &element)) continue;
        CDeviceRecord record;
        if (!MakeAsioPath(detail->DevicePath, record.asioPath_, kDevicePathChars)) continue;

        std::u16string description;
        if (!GetDeviceDescription(set, &element, &description)) {
            UA_TRACE_ERROR(DevlibTrace, "interface %lu: no description", static_cast<unsigned long>(index));
            continue;
        }
        // The description only labels the unit: a long one is cut.
        description.resize(std::min<size_t>(description.size(), kDescriptionChars - 1));
        // The resize leaves at most 127 characters, so text and null fit the field and the result
        // needs no check.
        WideCopy(record.description_, kDescriptionChars, description.c_str());

        WCHAR instanceId[kInstanceIdBufferChars];
        if (!SetupDiGetDeviceInstanceIdW(set, &element, instanceId, kInstanceIdBufferChars, nullptr)) {
            UA_TRACE_ERROR(DevlibTrace, "interface %lu: no instance id", static_cast<unsigned long>(index));
            continue;
        }
        // A cut id would never match the setting "selected", so it is not taken.
        if (!WideCopy(record.instanceId_, kInstanceIdFieldChars, instanceId)) continue;

        // The order matters: the queries open asioPath_, set above, and the entries are probed
        // within the range read here. A unit that gives no range or DSD answer is left out, while
        // one with no rate entries is still listed.
        if (!record.QueryRateRange()) continue;
        record.QueryRateEntries();
        if (!record.QueryDsdSupport(&record.dsdSupported_)) continue;
        records_.push_back(record);
    }

    // The loop is left by break and never by return, so the set is released on the error path too.
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

CDeviceRecord* CDeviceList::At(LONG index) {
    // This also refuses -1, which is how GetSelected returns null while nothing is selected.
    if (index < 0 || index >= GetCount()) return nullptr;
    return &records_[static_cast<size_t>(index)];
}

const CDeviceRecord* CDeviceList::At(LONG index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return &records_[static_cast<size_t>(index)];
}

BOOL CDeviceList::Select(LONG index) {
    CDeviceRecord* record = At(index);
    if (record == nullptr) return FALSE;
    // The old flag is cleared before the new one is set. Selecting the current index again would
    // otherwise end with its flag at 0. selectedIndex_ changes last because GetSelected still
    // needs the old value here.
    if (CDeviceRecord* previous = GetSelected()) previous->ClearSelected();
    record->MarkSelected();
    selectedIndex_ = index;
    return TRUE;
}

BOOL CDeviceList::SelectById(const WCHAR* id) {
    if (id == nullptr) return FALSE;
    for (LONG i = 0; i < GetCount(); ++i) {
        // The first match wins, and the index goes through Select so that flag and index change
        // together.
        if (WideEqualsIgnoreCase(records_[static_cast<size_t>(i)].instanceId_, id)) return Select(i);
    }
    return FALSE;
}

BOOL CDeviceList::FindById(const WCHAR* id, LONG* flag) const {
    if (id == nullptr) return FALSE;
    for (const CDeviceRecord& record : records_) {
        if (WideEqualsIgnoreCase(record.instanceId_, id)) {
            // Written on a match only; when FALSE is returned the caller's value is untouched.
            if (flag != nullptr) *flag = record.selectedFlag_;
            return TRUE;
        }
    }
    return FALSE;
}

UA_PROFILE_NAMESPACE_END
