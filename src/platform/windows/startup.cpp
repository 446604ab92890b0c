// Windows start-up: the C runtime calls WinMain; this puts the floating-point
// unit into the state the program expects before it does.
#include "fpu/fpu_state.h"

namespace
{

__attribute__((constructor)) void prepare_fpu()
{
    load_startup_fpu_state();
}

} // namespace
