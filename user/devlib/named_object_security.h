// Security of the named objects the two programs share. Not a null DACL, which
// would let any account of any session hold StateMutex forever or rewrite its
// security: the DACL admits the local system with all access and the
// interactive users with only what waiting and signalling need (no DELETE,
// WRITE_DAC or WRITE_OWNER). Since Create* of an existing object asks for all
// access, the holders create and open with the Ex forms and the access below.
#pragma once

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/securitybaseapi.h"
#include "platform/win32/synchapi.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

enum class NamedObjectKind { Mutex, Event };

// What a user of the shared objects asks for, and what the interactive users are granted.
constexpr DWORD kMutexUserAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
constexpr DWORD kEventUserAccess = SYNCHRONIZE | EVENT_QUERY_STATE | EVENT_MODIFY_STATE | READ_CONTROL;

// Security attributes for one create call; they point into this object, so it
// lives across the call. Mutex handles are inheritable, event handles are not.
class CNamedObjectSecurity {
public:
    explicit CNamedObjectSecurity(NamedObjectKind kind);
    CNamedObjectSecurity(const CNamedObjectSecurity&) = delete;
    CNamedObjectSecurity& operator=(const CNamedObjectSecurity&) = delete;

    // Null when the descriptor could not be built (then the object gets the
    // default security, which admits the creator's user and the system).
    SECURITY_ATTRIBUTES* Attributes() { return valid_ ? &attributes_ : nullptr; }

private:
    static constexpr DWORD kAclBytes = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);

    alignas(DWORD) BYTE systemSid_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) BYTE interactiveSid_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) BYTE acl_[kAclBytes] = {};
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

UA_PROFILE_NAMESPACE_END
