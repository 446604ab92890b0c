// The message box title rule written out step by step, for checking
// derive_caption against, with the host's ANSI code page (UTF-8).
#pragma once

#include <string>

// The title derive_caption should give for command_line.
std::string reference_caption(const char* command_line);
