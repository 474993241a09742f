// The bounded copy used for every copy whose size comes from elsewhere: it copies
// only when the data fits the destination, else traces and copies nothing.
// Callers that must know whether it fitted compare the sizes themselves.
#pragma once

#include "platform/km/types.h"

VOID SafeCopy(PVOID destination, SIZE_T destinationSize, PCVOID source, SIZE_T length);
