// What the failure box says: what went wrong for the run as a whole, and the
// units left out of LIB, each with the system's reason in its own words.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// Units named one by one; those beyond are counted.
constexpr int named_units = 10;

// Room for the system's words for one error.
constexpr std::size_t reason_size = 256;

// What can go wrong for the whole run, in the order the box tells it.
enum run_problem {
    working_folder_unreadable,
    working_folder_too_long,   // carries no error: the program's own limit
    in_windows_folder_refused, // carries no error: the program's own rule
    lib_not_made,
    start_not_reentered,
    search_not_started,
    search_broke_off,
    run_problem_count
};

// The box's words for a problem, without its reason.
const char* problem_text(run_problem problem);

struct left_out_unit {
    char name[MAX_PATH];
    DWORD error;
    char other[MAX_PATH]; // for error_case_twin, the name LIB holds the other unit's copy by; else ""
    bool cut;             // name is the start of a longer one
};

struct failure_record {
    bool happened[run_problem_count];
    DWORD problem_error[run_problem_count];
    left_out_unit named[named_units];
    unsigned named_count;
    unsigned long more; // left out beyond the named ones
};

void clear_record(failure_record* record);
void note_problem(failure_record* record, run_problem problem, DWORD error);
// Keeps name (at most length bytes of it, cut between whole characters) with
// the error, and the other unit's name when given, while there is room, else
// counts it.
void note_left_out(failure_record* record, const char* name, std::size_t length, DWORD error,
                   const char* other = nullptr);
// The same for the start of a name that is longer than the system could
// give: the box marks it as cut (cut_mark after it).
void note_cut_name(failure_record* record, const char* start, std::size_t length, DWORD error);

// Written right after a cut name. ASCII, so that it stands in every ANSI code
// page, and never the end of a whole name: Windows drops full stops at the
// end of a file name.
inline constexpr char cut_mark[] = "...";

// The most the text takes for any record: the box's buffer is this large, so
// it is never cut in the program; build_failure_text still cuts for a
// smaller room.
constexpr std::size_t failure_text_size = 32768;

// The failure box's text: the failure message, then one line for each
// problem of the run, one for each named unit ("name: reason", and " as
// other" after the reason when the record names another unit's copy), and
// how many more were left out. A byte of a name below 0x20, 0x7F or a backslash is
// written as \xNN; everything else of a name stands as it is, never read as a
// format. Zero-terminated within room and cut between whole characters of
// the ANSI code page.
void build_failure_text(const failure_record& record, char* text, std::size_t room);
