// The failure box's text written out step by step, for checking
// build_failure_text against, with the host's ANSI code page (UTF-8).
#pragma once

#include <string>
#include <vector>

#include "install/failure_report.h"
#include "platform/platform.h"

struct reference_unit {
    std::string name; // as the find record held it: at most MAX_PATH bytes, no zero
    DWORD error;
};

struct reference_run {
    bool happened[run_problem_count];
    DWORD problem_error[run_problem_count];
    std::vector<reference_unit> left_out; // every unit, in the order met
};

// The whole text build_failure_text should give for the run, with room to
// spare.
std::string reference_failure_text(const reference_run& run);

// The longest start of text that ends between whole characters and takes at
// most limit bytes.
std::string reference_cut(const std::string& text, std::size_t limit);
