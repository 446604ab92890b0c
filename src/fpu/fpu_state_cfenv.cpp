// The state routines on a processor without an x87 unit: the floating-point
// environment of <cfenv> stands for the unit's state, and the default
// environment for the initialised unit.
#include <cfenv>
#include <cstring>

#include "fpu_state.h"

namespace
{

// The one transit area, as on x87: the environment is written into it and
// read from it, and it is exchanged with the caller's block whole.
alignas(16) unsigned char fpu_save_area[128];

static_assert(sizeof(std::fenv_t) <= 108, "the environment must fit the state bytes of the image");

} // namespace

void save_fpu_state(fpu_state_image* image)
{
    std::fenv_t env;
    std::fegetenv(&env);
    std::memset(fpu_save_area, 0, 108);
    std::memcpy(fpu_save_area, &env, sizeof env);
    std::fesetenv(FE_DFL_ENV);
    std::memcpy(image->bytes, fpu_save_area, sizeof fpu_save_area);
}

void restore_fpu_state(const fpu_state_image* image)
{
    std::memcpy(fpu_save_area, image->bytes, sizeof fpu_save_area);
    std::fenv_t env;
    std::memcpy(&env, fpu_save_area, sizeof env);
    std::fesetenv(&env);
}

void load_startup_fpu_state()
{
    std::fesetenv(FE_DFL_ENV);
}
