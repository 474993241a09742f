// The model profile of this build. A user-mode target selects it with exactly
// one of the compile definitions UA_MODEL_PROFILE_M90 or UA_MODEL_PROFILE_M70
// (the CMake targets ua_profile_m90 / ua_profile_m70 carry them).
//
// Code built per profile (the device access library) opens its declarations
// with UA_PROFILE_NAMESPACE_BEGIN: an inline namespace named after the profile,
// so callers write plain CDeviceList, while the two builds keep distinct symbols
// and one program (a test of the two models side by side) can link both.
#pragma once

#include "shared/model_profiles.h"

#if defined(UA_MODEL_PROFILE_M90) && defined(UA_MODEL_PROFILE_M70)
#error "select one model profile per build: UA_MODEL_PROFILE_M90 or UA_MODEL_PROFILE_M70"
#elif defined(UA_MODEL_PROFILE_M90)
#define UA_PROFILE_NAMESPACE profile_m90
#define UA_PROFILE_DATA ::model_profiles::kM90
#elif defined(UA_MODEL_PROFILE_M70)
#define UA_PROFILE_NAMESPACE profile_m70
#define UA_PROFILE_DATA ::model_profiles::kM70
#else
#error "no model profile selected: define UA_MODEL_PROFILE_M90 or UA_MODEL_PROFILE_M70"
#endif

#define UA_PROFILE_NAMESPACE_BEGIN inline namespace UA_PROFILE_NAMESPACE {
#define UA_PROFILE_NAMESPACE_END }

UA_PROFILE_NAMESPACE_BEGIN
// The profile this build carries.
inline constexpr const ModelProfile& kModelProfile = UA_PROFILE_DATA;
UA_PROFILE_NAMESPACE_END
