// Test-only stand-in for src/fpu/fpu_state_x87.cpp whose save masks every
// exception (control word 0x037F, as FNSTENV leaves it) but does not
// initialise the unit: the caller's values stay on the register stack while
// the message box runs. The image is taken whole, so the restore is right and
// only the half-done save shows. fpu_probe linked with this must fail inside
// the box.
#include "fpu/fpu_state.h"

#include <cstring>

alignas(16) unsigned char fpu_save_area[128];

void save_fpu_state(fpu_state_image* image)
{
    static const unsigned short all_masked = 0x037F;
    __asm__ volatile("fnsave %0\n\t"
                     "frstor %0\n\t"
                     "fldcw %1"
                     : "+m"(fpu_save_area)
                     : "m"(all_masked)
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
