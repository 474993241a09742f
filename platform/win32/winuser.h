// Window messages: registered message numbers, machine-wide.
#pragma once

#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// The same text (compared without regard to case) gives the same number in
// every process of the machine, from 0xC000 up; 0 with ERROR_INVALID_PARAMETER
// for a null or empty text.
UINT RegisterWindowMessageW(LPCWSTR lpString);
