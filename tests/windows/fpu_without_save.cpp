// Test-only stand-in for src/fpu/fpu_state_x87.cpp with the save taken out: the
// unit reaches the message box in the caller's state, not initialised. The
// image is still taken and loaded straight back, so that the restore that
// follows has the caller's state to load and only the missing save shows.
// fpu_probe linked with this must fail inside the box.
#include "fpu/fpu_state.h"

#include <cstring>

alignas(16) unsigned char fpu_save_area[128];

void save_fpu_state(fpu_state_image* image)
{
    __asm__ volatile("fnsave %0\n\t"
                     "frstor %0"
                     : "+m"(fpu_save_area)
                     :
                     : "memory");
    std::memcpy(image->bytes, fpu_save_area, 128);
}

void restore_fpu_state(const fpu_state_image* image)
{
    std::memcpy(fpu_save_area, image->bytes, 128);
    __asm__ volatile("fwait\n\t"
                     "frstor %0"
                     :
                     : "m"(fpu_save_area)
                     : "memory");
}
