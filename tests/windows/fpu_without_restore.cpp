// Test-only stand-in for src/fpu/fpu_state_x87.cpp with the restore taken out:
// the save is the real one, but the caller's state is never loaded back, so
// the unit stays as the message box left it. fpu_probe linked with this must
// fail after the box.
#include "fpu/fpu_state.h"

#include <cstring>

alignas(16) unsigned char fpu_save_area[128];

void save_fpu_state(fpu_state_image* image)
{
    __asm__ volatile("fwait\n\t"
                     "fnsave %0\n\t"
                     "fwait"
                     : "=m"(fpu_save_area)
                     :
                     : "memory");
    std::memcpy(image->bytes, fpu_save_area, 128);
}

void restore_fpu_state(const fpu_state_image* image)
{
    std::memcpy(fpu_save_area, image->bytes, 128);
}
