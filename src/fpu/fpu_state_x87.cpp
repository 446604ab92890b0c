// The state routines on the x87 unit.
#include <cstring>

#include "fpu_state.h"

namespace
{

// The one transit area through which the processor writes and reads the
// image. The caller's block and the area are exchanged as 32 doublewords, all
// 128 bytes, so bytes 108-127 travel with the image.
alignas(16) unsigned char fpu_save_area[128];

} // namespace

void save_fpu_state(fpu_state_image* image)
{
    // The first FWAIT raises an unmasked exception still pending from earlier
    // work before anything is stored; FNSAVE then re-initialises the unit, so
    // the second FWAIT raises nothing and only orders the store before the
    // copy.
    __asm__ volatile("fwait\n\t"
                     "fnsave %0\n\t"
                     "fwait"
                     : "=m"(fpu_save_area)
                     :
                     : "memory");
    std::memcpy(image->bytes, fpu_save_area, sizeof fpu_save_area);
}

void restore_fpu_state(const fpu_state_image* image)
{
    std::memcpy(fpu_save_area, image->bytes, sizeof fpu_save_area);
    // An unmasked exception left pending by the bracketed code is raised at
    // this FWAIT, before the state is replaced. No wait follows the load: a
    // pending exception in the restored state belongs to the caller's next
    // floating-point instruction.
    __asm__ volatile("fwait\n\t"
                     "frstor %0"
                     :
                     : "m"(fpu_save_area)
                     : "memory");
}

void load_startup_fpu_state()
{
    const unsigned short word = startup_control_word;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(word));
}
