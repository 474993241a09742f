/*
 * Builds the security descriptor for a shared mutex or event in the object's own buffers: two
 * SIDs, then an ACL naming them, then the descriptor pointing at that ACL.
 */
#include "user/devlib/named_object_security.h"

#include "user/devlib/devlib_trace.h"

UA_PROFILE_NAMESPACE_BEGIN

CNamedObjectSecurity::CNamedObjectSecurity(NamedObjectKind kind) {
    const bool mutex = kind == NamedObjectKind::Mutex;
    // In: the buffer's capacity; out: the SID's length.
    DWORD systemSize = sizeof(systemSid_);
    DWORD interactiveSize = sizeof(interactiveSid_);
    PACL acl = reinterpret_cast<PACL>(acl_);
    // Each step uses the results of earlier ones, and && stops at the first failure, so
    // GetLastError below belongs to that step.
    valid_ = CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid_, &systemSize) &&
             CreateWellKnownSid(WinInteractiveSid, nullptr, interactiveSid_, &interactiveSize) &&
             InitializeAcl(acl, kAclBytes, ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, mutex ? MUTEX_ALL_ACCESS : EVENT_ALL_ACCESS, systemSid_) &&
             AddAccessAllowedAce(acl, ACL_REVISION, mutex ? kMutexUserAccess : kEventUserAccess, interactiveSid_) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
    if (!valid_) {
        UA_TRACE_ERROR(DevlibTrace, "building the named-object security failed %lu",
                       static_cast<unsigned long>(GetLastError()));
        return;
    }
    attributes_.nLength = sizeof(attributes_);
    // Points into this object, which is why it cannot be copied.
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = mutex ? TRUE : FALSE;
}

UA_PROFILE_NAMESPACE_END
