// The start-up loader alone, for the probes whose state routines are broken
// stand-ins: the control word the program promises to start with, so that
// each stand-in differs from the program in its state routines only.
#include "fpu/fpu_state.h"
#include "test_contract.h"

void load_startup_fpu_state()
{
    const unsigned short word = contract::startup_control;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(word));
}
