// Wildcard matching by the textbook table, for checking wildcard_match
// against.
#pragma once

#include <string>

// True when name matches pattern: '*' any run, '?' one character, anything
// else itself with ASCII letters folded to lower case.
bool reference_match(const std::string& pattern, const std::string& name);
