// COM basics for both sides of the machine: HRESULT and its values, GUIDs and
// how they are defined and compared, and IUnknown.
//
// There is one IUnknown on the machine: the port-class objects of a kernel
// driver and the in-process servers of user mode speak the same three methods.
// Kernel code reads a QueryInterface result as an NTSTATUS; both are a LONG, and
// kernel objects answer with NTSTATUS values. The Win32 stand-in declared
// IUnknown and the HRESULT values first (objbase.h, winerror.h); this header
// takes those definitions rather than repeating them, so that a file may
// include both.
#pragma once

#include <cstddef>
#include <string>

#include "platform/km/types.h"
#include "platform/win32/objbase.h"
#include "platform/win32/winerror.h"

using PUNKNOWN = IUnknown*;

// The values callers compare against; pinned here because they cross into
// traces and user-mode mappings.
static_assert(sizeof(HRESULT) == 4);
static_assert(S_OK == 0 && S_FALSE == 1);
static_assert(static_cast<ULONG>(E_NOINTERFACE) == 0x80004002u && static_cast<ULONG>(E_POINTER) == 0x80004003u);
static_assert(static_cast<ULONG>(E_NOTIMPL) == 0x80004001u && static_cast<ULONG>(E_FAIL) == 0x80004005u);
static_assert(static_cast<ULONG>(E_OUTOFMEMORY) == 0x8007000Eu && static_cast<ULONG>(E_INVALIDARG) == 0x80070057u);
static_assert(static_cast<ULONG>(E_UNEXPECTED) == 0x8000FFFFu);
static_assert(static_cast<ULONG>(CLASS_E_NOAGGREGATION) == 0x80040110u);
static_assert(static_cast<ULONG>(CLASS_E_CLASSNOTAVAILABLE) == 0x80040111u);
static_assert(static_cast<ULONG>(HRESULT_FROM_WIN32(5)) == 0x80070005u && HRESULT_FROM_WIN32(0) == S_OK);

// Method declarations as Windows sources write them; the calling convention is
// the host's.
#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// ---- GUIDs ----------------------------------------------------------------------

inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
// Kernel code compares identifiers it knows to be 8-byte aligned; here the same test.
inline bool IsEqualGUIDAligned(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// DEFINE_GUID(name, l, w1, w2, b1, ..., b8): one definition, usable in constant
// expressions, the same object in every translation unit.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

namespace platform {

namespace detail {
// Reaching a throw during constant evaluation makes a malformed text a compile error.
consteval unsigned guidHexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw "a GUID text holds a character that is not a hex digit";
}
consteval unsigned long long guidHexField(const char* text, size_t begin, size_t digits) {
    unsigned long long value = 0;
    for (size_t i = 0; i < digits; ++i) value = value << 4 | guidHexDigit(text[begin + i]);
    return value;
}
}  // namespace detail

// A GUID from its registry form, with or without braces:
// guidFromText("73647561-0000-0010-8000-00AA00389B71"). Evaluated at compile time.
template <size_t N>
consteval GUID guidFromText(const char (&text)[N]) {
    static_assert(N == 37 || N == 39, "a GUID text has 36 characters, or 38 with braces");
    constexpr size_t o = N == 39 ? 1 : 0;
    if (o == 1 && (text[0] != '{' || text[37] != '}')) throw "a braced GUID text needs both braces";
    if (text[o + 8] != '-' || text[o + 13] != '-' || text[o + 18] != '-' || text[o + 23] != '-') {
        throw "a GUID text has its dashes after 8, 4, 4 and 4 digits";
    }
    GUID guid{};
    guid.Data1 = static_cast<ULONG>(detail::guidHexField(text, o, 8));
    guid.Data2 = static_cast<USHORT>(detail::guidHexField(text, o + 9, 4));
    guid.Data3 = static_cast<USHORT>(detail::guidHexField(text, o + 14, 4));
    guid.Data4[0] = static_cast<UCHAR>(detail::guidHexField(text, o + 19, 2));
    guid.Data4[1] = static_cast<UCHAR>(detail::guidHexField(text, o + 21, 2));
    for (size_t i = 0; i < 6; ++i) guid.Data4[2 + i] = static_cast<UCHAR>(detail::guidHexField(text, o + 24 + 2 * i, 2));
    return guid;
}

constexpr bool guidEqual(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (size_t i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the registry writes them.
std::string guidText(const GUID& guid);

}  // namespace platform
