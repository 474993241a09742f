// Where the driver's buffers come from: the process heap, so that what the
// driver holds is counted with the rest of the process.
#pragma once

#include <cstddef>

#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

// Null when the heap refuses.
void* AllocateDriverMemory(size_t bytes);
void FreeDriverMemory(void* memory);

UA_PROFILE_NAMESPACE_END
