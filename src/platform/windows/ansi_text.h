// Text for the failure box that the Windows side has in UTF-16 (a file's
// name as its folder holds it), in the ANSI code page the box is shown in.
// The system is called directly, as for the system's words for an error
// (describe_error.cpp, which defines it) and the title's characters: the box
// is no step of the copy.
#pragma once

#include <cstddef>

// Writes text into ansi, zero-terminated within room bytes; "" when it does
// not fit or cannot be converted.
void to_ansi_text(const wchar_t* text, char* ansi, std::size_t room);
