// Windows start-up: the C runtime calls WinMain; this sets the x87 control
// word the program expects before it does.
#include "x87_control.h"

namespace
{

__attribute__((constructor)) void prepare_fpu()
{
    set_startup_control_word();
}

} // namespace
