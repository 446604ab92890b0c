// A scripted stand-in for the Win32 calls the installer makes: an in-memory
// folder tree, a log of every call, and failures injected at chosen calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake
{

struct entry {
    bool is_dir = false;
    bool read_only = false;
    std::string contents;
};

struct shown_message {
    std::string caption;
    std::string text;
    unsigned type = 0;
};

// Clears everything and makes cwd (and its parents) an existing, current
// folder. Paths are Win32 texts such as "C:\lib\quarnel".
void reset(const std::string& cwd);

void add_dir(const std::string& path);
void add_file(const std::string& path, const std::string& contents, bool read_only = false);
void remove(const std::string& path);

// Every entry by its full path, with runs of separators folded to one.
const std::map<std::string, entry>& tree();
bool exists(const std::string& path);
std::string current_directory();

// One line per call, e.g. "copy_file_durably(a.dcu, C:\w\LIB\a.dcu)".
const std::vector<std::string>& calls();
// The calls by name only, in order.
std::vector<std::string> call_names();

// The error a failure injected below leaves for GetLastError, unless given.
constexpr std::uint32_t injected_error = 5; // ERROR_ACCESS_DENIED

// Makes the n-th call (from 1) of the named function fail without effect,
// leaving error for GetLastError.
void fail_call(const std::string& function, int occurrence, std::uint32_t error = injected_error);

// Makes the n-th call (from 1) logged exactly as call fail without effect,
// leaving error for GetLastError, e.g. fail_logged_call("DeleteFileA(a.dcu)"):
// it stays the same call when earlier failures change how often the function
// is called before it.
void fail_logged_call(const std::string& call, int occurrence = 1, std::uint32_t error = injected_error);

// What case_twin_name tells, as a copy that failed with error_case_twin
// leaves it ("" after reset).
void set_case_twin_name(const std::string& name);

// wait_before_retry answers true to its first count calls, then false
// (0 unless set); it never waits.
void allow_retries(int count);

// Runs before each call of the named function is carried out.
void on_call(const std::string& function, std::function<void()> hook);

// Paths of every entry created, replaced or removed.
const std::vector<std::string>& written_paths();

void set_command_line(const std::string& command_line);
const std::vector<shown_message>& messages();

// The answers of the Retry/Cancel boxes in turn (IDRETRY, IDCANCEL, or 0 as
// for a box that could not be shown); Cancel once they run out. A box with
// OK alone answers IDOK.
void answer_boxes(const std::vector<int>& answers);

} // namespace fake
