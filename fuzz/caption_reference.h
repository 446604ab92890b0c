// The message box title rule written out step by step, for checking
// derive_caption against, with the host's ANSI code page (UTF-8).
#pragma once

#include <cstddef>
#include <string>

// The bytes of the well-formed UTF-8 sequence at the start of text, which is
// zero-terminated; 1 when none starts there.
std::size_t utf8_sequence_length(const char* text);

// The title derive_caption should give for command_line.
std::string reference_caption(const char* command_line);
