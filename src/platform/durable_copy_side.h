// The steps of the durable copy, of the sweep of temporaries and of a wait,
// as each side carries them out with its system's calls (host/platform.cpp,
// windows/platform.cpp). What to do with them, and when to try again, is
// decided once for both sides, in durable_copy.cpp. Private to the layer.
//
// The copy's steps work on the paths side_take_paths was last given; each
// returns 0 when it succeeded, else the error, in the side's codes.
#pragma once

#include "win32.h"

// What a side's error means to the shared decisions.
enum class error_kind {
    other,       // a failure that trying again does not change
    not_found,   // the file or its folder is not there
    exists,      // the name is taken
    interrupted, // the call was interrupted before it was done (EINTR)
    in_use,      // another process holds the file: a sharing or lock violation, EBUSY
    denied,      // access denied, which Windows also gives a rename over, or a removal of, a file held open
};
error_kind side_error_kind(DWORD error);

// A clock that never goes back, in milliseconds, and a wait.
unsigned long long side_milliseconds();
void side_sleep(DWORD milliseconds);

// What GetLastError reports next.
void side_set_last_error(DWORD error);

DWORD side_process_id();
// False for a process that runs, and whenever that cannot be told.
bool side_process_has_ended(DWORD pid);

// Takes the source's and the destination's paths, as the caller wrote them.
DWORD side_take_paths(LPCSTR source, LPCSTR destination);
// Lets go of what the steps below hold (descriptors, handles).
void side_end_copy();

// Calls is_stale with the name of each file in the destination's folder that
// may be a temporary, as ASCII, and removes those it answers true for.
void side_sweep(bool (*is_stale)(const char* name));

// Whether the source is a file that can be copied (not a folder or a pipe).
DWORD side_look_at_source(bool* is_file);

struct destination_facts {
    bool is_folder = false;
    bool read_only = false;
};
// Fails with an error of the kind not_found when there is no destination.
DWORD side_look_at_destination(destination_facts* facts);
// Whether the existing destination is the source's own file.
DWORD side_is_same_file(bool* same);

// Writes the source into a new temporary of that name in the destination's
// folder; fails, with nothing left of it, when the name is taken or the copy
// fails.
DWORD side_write_temporary(const char* name);
// Puts the temporary's contents on stable storage.
DWORD side_flush_temporary();
// Puts the temporary in the destination's place in one step, replacing an
// existing destination or failing when there is one.
DWORD side_put_in_place(bool replace);
DWORD side_remove_temporary();
// Puts the destination's new name on stable storage.
DWORD side_flush_folder();
