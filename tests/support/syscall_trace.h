// Runs the installer under ptrace and stops it at the entry of chosen system
// calls, to do something there (remove a file, kill the program, make the
// call fail) at a moment that is the same every time, unlike a second process
// racing it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace syscall_trace
{

// A system call the program is about to make. Calls that do the same thing
// share a name: "open" is open and openat, "rename" rename, renameat and
// renameat2, "stat" every stat of a path (statx, fstatat, lstat, ...),
// "write" every call that writes to a descriptor (write, pwrite64, writev,
// pwritev, pwritev2, copy_file_range, sendfile), "read" every call that only
// reads one (read, pread64, readv, preadv, preadv2).
struct call {
    std::string name;               // "open", "read", "write", "fsync", "fdatasync", "close", "rename", "unlink",
                                    // "mkdir", "link", "chdir", "getcwd", "stat", "fstat", "getdents", "sleep",
                                    // "random" (getrandom), ... or "other"
    std::vector<std::string> paths; // its path arguments, as the program passed them; one relative to a
                                    // folder's descriptor after that folder's path (as fd_path names it)
    long long fd = -1;              // the descriptor it acts on (written to, flushed, closed, ...), else -1
    // For a call on a descriptor, the path it was opened with, as the system
    // named it at the open (absolute, links resolved, like strace -y; renames
    // since do not change it); for one the program did not open after it
    // started, what the system names it now; "" when that cannot be read.
    std::string fd_path;
    int open_flags = -1; // an open's flags, else -1
};

// A system call the program made, as it completed.
struct completed_call {
    call made;
    long long result = 0; // what it returned: a descriptor, a count, or -errno
};

// What to do with the call the program is about to make.
struct verdict {
    enum class action {
        go_on,  // make it, and stop at the next call too
        let_go, // make it and run on untraced
        kill,   // SIGKILL now, before the call is made
        fail,   // do not make it: the program sees -error, and stops at the next call too
    };
    action what = action::go_on;
    int error = 0; // for fail

    static const verdict go_on;
    static const verdict let_go;
    static const verdict kill;
    static verdict fail(int error) { return {action::fail, error}; }
};
inline constexpr verdict verdict::go_on{verdict::action::go_on, 0};
inline constexpr verdict verdict::let_go{verdict::action::let_go, 0};
inline constexpr verdict verdict::kill{verdict::action::kill, 0};

struct outcome {
    // True only when at least one call after the program started was decoded
    // and every verdict was carried out: false when tracing is not available
    // here (nothing ran), when no call of the program was seen, or when a call
    // could not be failed.
    bool traced = false;
    bool killed = false;
    int exit_code = -1; // when not killed; 128 + signal when the program died of one
    std::string output;
};

// Runs the installer (first argument argv0) in dir, asking decide at the
// entry of every system call it makes after it started.
outcome run(const std::string& dir, const std::string& argv0, const std::function<verdict(const call&)>& decide);

struct recording {
    outcome ran;
    std::vector<completed_call> calls; // in the order they completed
};

// Runs the installer as run does, asking decide at the entry of every call,
// and records every call it makes after it started, made or failed, with its
// result.
recording record(const std::string& dir, const std::string& argv0, const std::function<verdict(const call&)>& decide);

// Runs the installer, or the program at program_path when it is not empty,
// in dir to its end and records every system call it makes after it started,
// with its result. environment is set in the program's environment first.
recording record(const std::string& dir, const std::string& argv0, const std::string& program_path = {},
                 const std::vector<std::pair<std::string, std::string>>& environment = {});

// Whether verdict::fail can be carried out here: the registers of the call are
// written, which is done on x86-64 and i386 only.
bool can_fail_calls();

// Whether the tests may run where tracing is refused, or calls cannot be
// failed, and then skip: only in a build for an emulator without ptrace
// (QUARNEL_TRACE_OPTIONAL, set by the aarch64 preset). Everywhere else a
// refusal is a failure, so the tests that trace cannot silently stop proving
// anything.
bool refusal_allowed();

} // namespace syscall_trace
