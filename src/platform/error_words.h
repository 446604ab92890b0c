// How both sides put the system's words for an error into the caller's
// buffer. Used by each side's describe_error alone.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// Writes words (nullptr or empty when the system has none) as one line into
// text: line breaks and tabs become single spaces, and the closing full stop,
// blanks and line breaks are dropped; "error N" when nothing is left. Cut
// between whole characters of the ANSI code page to fit room.
void put_error_words(const char* words, DWORD error, char* text, std::size_t room);
