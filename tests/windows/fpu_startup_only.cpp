// The start-up loader alone, for the probes whose state routines are broken
// stand-ins: the same control word the program loads before WinMain.
#include "fpu/fpu_state.h"

void load_startup_fpu_state()
{
    const unsigned short word = startup_control_word;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(word));
}
