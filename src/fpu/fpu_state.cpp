#include "fpu_state.h"

#include <cstring>

#if !(defined(__i386__) || defined(__x86_64__))
#include <cfenv>
#endif

// The caller's block and the area are exchanged as 32 doublewords, all 128
// bytes, so bytes 108-127 travel with the image.
alignas(16) unsigned char fpu_save_area[128];

namespace
{

void copy_128(unsigned char* to, const unsigned char* from)
{
    std::memcpy(to, from, 128);
}

} // namespace

#if defined(__i386__) || defined(__x86_64__)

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
    copy_128(image->bytes, fpu_save_area);
}

void restore_fpu_state(const fpu_state_image* image)
{
    copy_128(fpu_save_area, image->bytes);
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

#else

// Without an x87 unit the floating-point environment of <cfenv> stands for
// the unit's state, and the default environment for the initialised unit.
static_assert(sizeof(std::fenv_t) <= 108, "the environment must fit the state bytes of the image");

void save_fpu_state(fpu_state_image* image)
{
    std::fenv_t env;
    std::fegetenv(&env);
    std::memset(fpu_save_area, 0, 108);
    std::memcpy(fpu_save_area, &env, sizeof env);
    std::fesetenv(FE_DFL_ENV);
    copy_128(image->bytes, fpu_save_area);
}

void restore_fpu_state(const fpu_state_image* image)
{
    copy_128(fpu_save_area, image->bytes);
    std::fenv_t env;
    std::memcpy(&env, fpu_save_area, sizeof env);
    std::fesetenv(&env);
}

#endif
