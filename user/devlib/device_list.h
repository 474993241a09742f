// The units of the kernel driver: found through SetupAPI among the present
// KSCATEGORY_AUDIO interfaces of the profile's kernel service, and asked through
// the private interface, each query on a short-lived synchronous handle of its
// own. No operation locks; callers serialise device work with StateMutex.
#pragma once

#include <vector>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/fileapi.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/ksmedia.h"
#include "platform/win32/mmdeviceapi.h"
#include "platform/win32/setupapi.h"
#include "shared/asio_interface.h"
#include "shared/model_profile.h"
#include "user/devlib/settings_table.h"

UA_PROFILE_NAMESPACE_BEGIN

constexpr ULONG kDevicePathChars = 260;     // with the terminating null
constexpr ULONG kInstanceIdFieldChars = kInstanceIdChars;  // what the setting "selected" holds
constexpr ULONG kDescriptionChars = 128;
// The rates a record can hold an entry for, ascending.
inline constexpr ULONG ProbeRateTable[] = {32000,  44100,  48000,  88200,  96000, 176400,
                                           192000, 352800, 384000, 705600, 768000};

// One unit as the last enumeration found it; a value type. Its data are those of
// that moment, except the current rate, which GetRate asks the unit afresh.
class CDeviceRecord {
public:
    CDeviceRecord();

    // Takes the three texts (FALSE when one does not fit its field), then asks the
    // unit for its range, its per-rate formats and its DSD support, stopping at
    // the first failure.
    BOOL Refresh(const WCHAR* path, const WCHAR* description, const WCHAR* instanceId);
    // TRUE only for an answer of exactly 8 bytes.
    BOOL QueryRateRange();
    // One probe per ProbeRateTable rate inside the range, each on a fresh handle;
    // a rate the unit refuses is passed over. Always TRUE.
    BOOL QueryRateEntries();
    // The unit's current rate, 0 when it cannot be asked.
    ULONG GetRate() const;
    // TRUE when the unit took the rate (at once for its current rate); FALSE when
    // it refused (busy while streaming, invalid for a rate it cannot run) or is gone.
    // A reply too short to hold the reconfigured value resets no endpoint.
    BOOL SetRate(ULONG rate);
    BOOL QueryDsdSupport(ULONG* flag) const;
    // Opens the private interface synchronously, sends one control code, closes.
    BOOL DeviceIoControlOnce(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                             ULONG* bytesReturned = nullptr) const;
    // Lets the audio engine's endpoints of this unit fall back to their default
    // formats after a rate change that reconfigured the unit. The caller has
    // initialised COM.
    HRESULT ResetEndpointFormats() const;

    void MarkSelected() { selectedFlag_ = 1; }
    void ClearSelected() { selectedFlag_ = 0; }
    BOOL IsSelected() const { return selectedFlag_; }

    const WCHAR* GetInstanceId() const { return instanceId_; }
    const WCHAR* GetAsioPath() const { return asioPath_; }
    const WCHAR* GetDescription() const { return description_; }
    const RateRange& GetRateRange() const { return rateRange_; }
    const std::vector<RateEntry>& GetRateEntries() const { return rateEntries_; }
    BOOL IsDsdSupported() const { return dsdSupported_ != 0; }

private:
    friend class CDeviceList;

    WCHAR instanceId_[kInstanceIdFieldChars];
    WCHAR asioPath_[kDevicePathChars];
    WCHAR description_[kDescriptionChars];
    LONG selectedFlag_;
    RateRange rateRange_;
    std::vector<RateEntry> rateEntries_;
    ULONG dsdSupported_;
};

// The units found by the last enumeration, in SetupAPI order, with one selected.
// Pointers from At and GetSelected are valid until the next EnumerateDevices.
class CDeviceList {
public:
    CDeviceList();

    // Rebuilds the records and clears the selection (the new records carry no
    // flag, and an old index could name another unit). FALSE only when the device
    // information set cannot be had or memory for an interface detail runs out.
    BOOL EnumerateDevices();
    LONG GetSelectedIndex() const { return selectedIndex_; }
    LONG GetCount() const { return static_cast<LONG>(records_.size()); }
    CDeviceRecord* At(LONG index);
    const CDeviceRecord* At(LONG index) const;
    CDeviceRecord* GetSelected() { return At(selectedIndex_); }
    const CDeviceRecord* GetSelected() const { return At(selectedIndex_); }
    // FALSE, and nothing changes, for an index without a record.
    BOOL Select(LONG index);
    // Ids compare without regard to letter case.
    BOOL SelectById(const WCHAR* id);
    BOOL FindById(const WCHAR* id, LONG* flag = nullptr) const;

private:
    LONG selectedIndex_;
    std::vector<CDeviceRecord> records_;
};

// ---- Steps of the enumeration -------------------------------------------------

// TRUE when the element's SPDRP_SERVICE text is the profile's kernel service
// name, compared with letter case.
BOOL IsDriverService(HDEVINFO set, PSP_DEVINFO_DATA element);
// The element's SPDRP_DEVICEDESC text; FALSE when it has none.
BOOL GetDeviceDescription(HDEVINFO set, PSP_DEVINFO_DATA element, std::u16string* description);
// Position of "\wave" in the path, or -1.
ptrdiff_t FindWaveReference(const WCHAR* path);
// TRUE when `part` occurs in `text`; letter case counts.
BOOL ContainsString(const WCHAR* text, const WCHAR* part);
// TRUE when the endpoint's device instance path (a text property) contains the id.
BOOL EndpointMatchesDevice(IMMDevice* endpoint, const WCHAR* instanceId);
// Resets the first active endpoint of the flow that matches; S_OK when none does,
// else the reset's HRESULT or that of the first enumeration call that failed.
HRESULT ResetMatchingEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const WCHAR* instanceId);
// IAudioEndpointFormatControl::ResetToDefault(ENDPOINT_FORMAT_RESET_MIX_ONLY).
HRESULT ResetEndpointFormat(IMMDevice* endpoint);
// The private-interface path of a KSCATEGORY_AUDIO interface path: lower case,
// cut where "\wave" begins, "\asio" appended. FALSE when the path has no "\wave"
// or the result does not fit `capacity` characters with its null.
BOOL MakeAsioPath(const WCHAR* interfacePath, WCHAR* asioPath, size_t capacity);

UA_PROFILE_NAMESPACE_END
