// Win32 wildcard matching of long names, for the host layer and the tests'
// fake platform.
#pragma once

#include <cstddef>

// True when name matches pattern: '*' matches any run of characters, '?'
// exactly one, anything else itself without regard to ASCII case.
bool wildcard_match(const char* pattern, const char* name);
