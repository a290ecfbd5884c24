// The one allocation call of the engines and the effect instance, with its test seam.
#include "base/base.h"

#include <cstdlib>

void* (*QUORVST_AllocationHook)(size_t count, size_t size) = nullptr;

void* QUORVST_Allocate(size_t count, size_t size) {
    return QUORVST_AllocationHook ? QUORVST_AllocationHook(count, size) : calloc(count, size);
}
