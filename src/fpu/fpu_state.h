// Saving and restoring the floating-point unit around foreign code, so that
// the foreign code runs with the unit initialised and the caller gets its own
// state back unchanged.
#pragma once

// Bytes 0-107 hold the unit's state as FNSAVE writes it in 32-bit protected
// mode; bytes 108-127 carry nothing.
struct fpu_state_image {
    unsigned char bytes[128];
};

// Stores the unit's state into *image and re-initialises the unit.
void save_fpu_state(fpu_state_image* image);

// Loads the unit's state from *image, which save_fpu_state filled. The block
// is only read, so it may be restored more than once.
void restore_fpu_state(const fpu_state_image* image);

// The x87 control word the program starts with: invalid-operation,
// zero-divide and overflow exceptions unmasked, the other three masked,
// 64-bit precision, rounding to nearest, infinity control set.
constexpr unsigned short startup_control_word = 0x1332;

// Puts the unit into the state the program starts with, before WinMain: the
// start-up control word on x87, the default environment elsewhere.
void load_startup_fpu_state();
