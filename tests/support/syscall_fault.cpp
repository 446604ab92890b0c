/*
 * Runs the installer as a ptrace tracee and fails chosen system calls. The child asks to be traced
 * and stops itself before exec. run then resumes it from one system call stop to the next, notes
 * the exec event, and from the program's first getcwd on decodes each call's entry through the
 * kinds table and asks fail about it. A nonzero answer turns the call's number into one no call
 * has. pending_error carries the error to the matching exit stop, where it is written into the
 * result register.
 */
#include "syscall_fault.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "host_fixture.h"

namespace syscall_fault
{
namespace
{

std::string peek_string(pid_t pid, std::uint64_t address)
{
    std::string text;
    // Reads one machine word per pass at the address plus the text gathered so far, which grows by
    // a whole word each pass. The cap is a multiple of the word size, so at most 4096 characters
    // come back.
    while (text.size() < 4096) {
        // PEEKDATA returns the word itself, which may be -1, so errno (cleared first) is the only
        // sign that the address could not be read; text read before that is kept.
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address + text.size()), nullptr);
        if (errno != 0) {
            break;
        }
        const char* bytes = reinterpret_cast<const char*>(&word);
        for (std::size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0') {
                return text;
            }
            text += bytes[i];
        }
    }
    return text;
}

// How a call's arguments are read: which hold paths, whether the first is a
// descriptor, which holds the open flags.
struct call_kind {
    long number;
    const char* name;
    // Indexes into the call's arguments, -1 for none. Example: renameat2 takes old folder, old
    // path, new folder, new path and flags, so its paths are arguments 1 and 3.
    int path_a = -1;
    int path_b = -1;
    bool fd_first = false;
    int open_flags = -1;
};

// The #ifdef entries name numbers that only some architectures have, and several map onto one
// name: fstat64 is reported as fstat. Paths are taken as given, not joined to their folder
// descriptor.
const call_kind kinds[] = {
    {SYS_openat, "openat", 1, -1, false, 2},
    {SYS_read, "read", -1, -1, true},
    {SYS_write, "write", -1, -1, true},
    {SYS_close, "close", -1, -1, true},
    {SYS_fsync, "fsync", -1, -1, true},
    {SYS_fdatasync, "fdatasync", -1, -1, true},
    {SYS_fchmod, "fchmod", -1, -1, true},
    {SYS_getdents64, "getdents64", -1, -1, true},
    {SYS_lseek, "lseek", -1, -1, true},
    {SYS_renameat2, "renameat2", 1, 3},
    {SYS_linkat, "linkat", 1, 3},
    {SYS_unlinkat, "unlinkat", 1},
    {SYS_mkdirat, "mkdirat", 1},
    {SYS_chdir, "chdir", 0},
    {SYS_getcwd, "getcwd"},
    {SYS_kill, "kill"},
    {SYS_getpid, "getpid"},
    {SYS_statx, "statx", 1},
    {SYS_brk, "brk"},
    {SYS_munmap, "munmap"},
    {SYS_exit_group, "exit_group"},
#ifdef SYS_fcntl
    {SYS_fcntl, "fcntl", -1, -1, true},
#endif
#ifdef SYS_fcntl64
    {SYS_fcntl64, "fcntl", -1, -1, true},
#endif
#ifdef SYS_fstat
    {SYS_fstat, "fstat", -1, -1, true},
#endif
#ifdef SYS_fstat64
    {SYS_fstat64, "fstat", -1, -1, true},
#endif
#ifdef SYS_newfstatat
    {SYS_newfstatat, "fstatat", 1},
#endif
#ifdef SYS_fstatat64
    {SYS_fstatat64, "fstatat", 1},
#endif
#ifdef SYS_stat
    {SYS_stat, "stat", 0},
#endif
#ifdef SYS_stat64
    {SYS_stat64, "stat", 0},
#endif
#ifdef SYS_lstat
    {SYS_lstat, "lstat", 0},
#endif
#ifdef SYS_lstat64
    {SYS_lstat64, "lstat", 0},
#endif
#ifdef SYS_open
    {SYS_open, "open", 0, -1, false, 1},
#endif
#ifdef SYS_renameat
    {SYS_renameat, "renameat", 1, 3},
#endif
#ifdef SYS_rename
    {SYS_rename, "rename", 0, 1},
#endif
#ifdef SYS_link
    {SYS_link, "link", 0, 1},
#endif
#ifdef SYS_unlink
    {SYS_unlink, "unlink", 0},
#endif
#ifdef SYS_mkdir
    {SYS_mkdir, "mkdir", 0},
#endif
#ifdef SYS_getdents
    {SYS_getdents, "getdents", -1, -1, true},
#endif
#ifdef SYS_mmap
    {SYS_mmap, "mmap"},
#endif
#ifdef SYS_mmap2
    {SYS_mmap2, "mmap"},
#endif
#ifdef SYS__llseek
    {SYS__llseek, "lseek", -1, -1, true},
#endif
};

// The call the program is about to make, or false when the stop is not a
// call's entry.
bool decode(pid_t pid, call* decoded)
{
    __ptrace_syscall_info info;
    // The ENTRY check makes exit stops return false, as do stops the kernel cannot describe; run
    // relies on that false to find the exit of a call it skipped.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY) {
        return false;
    }
    const auto nr = static_cast<long>(info.entry.nr);
    const auto* args = info.entry.args;
    *decoded = call{"#" + std::to_string(nr), {}, -1, -1};
    // A number missing from the table is still returned as a call, named "#" and its number, with
    // no paths, and with fd and flags at -1.
    for (const call_kind& kind : kinds) {
        if (kind.number != nr) {
            continue;
        }
        decoded->name = kind.name;
        for (const int index : {kind.path_a, kind.path_b}) {
            if (index >= 0) {
                decoded->paths.push_back(peek_string(pid, args[index]));
            }
        }
        if (kind.fd_first) {
            // Only the low bits that fit an int are kept and read as signed, the width of a
            // descriptor.
            decoded->fd = static_cast<long>(static_cast<int>(args[0]));
        }
        if (kind.open_flags >= 0) {
            decoded->open_flags = static_cast<int>(args[kind.open_flags]);
        }
        break;
    }
    return true;
}

// At a call's entry: no call is made (the number is one the system does not
// have). At its exit: the program sees result.
#if defined(__x86_64__)
constexpr bool can_fail_calls = true;
bool skip_call(pid_t pid)
{
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    // orig_rax holds the number the kernel is about to run, and -1 names no call. Nothing is done,
    // but the exit stop still follows, where set_result writes the wanted result.
    regs.orig_rax = static_cast<unsigned long long>(-1LL);
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
bool set_result(pid_t pid, long result)
{
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    // Written at the exit stop, this is what the program reads back as the call's return value.
    // run passes the negated error number, which the C library turns into -1 and errno.
    regs.rax = static_cast<unsigned long long>(result);
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#elif defined(__i386__)
constexpr bool can_fail_calls = true;
bool skip_call(pid_t pid)
{
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    regs.orig_eax = -1;
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
bool set_result(pid_t pid, long result)
{
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    regs.eax = result;
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#else
// Elsewhere the registers are not written: the calls cannot be failed.
constexpr bool can_fail_calls = false;
bool skip_call(pid_t)
{
    return false;
}
bool set_result(pid_t, long)
{
    return false;
}
#endif

} // namespace

outcome run(const std::string& dir, const std::string& argv0,
            const std::function<int(const call&, std::size_t index)>& fail)
{
    outcome result;
    if (!can_fail_calls) {
        return result;
    }
    const host_fixture::started_installer installer = host_fixture::start_installer(dir, argv0, {}, [] {
        // The leak check at the end of a sanitized build cannot run traced.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(125);
        }
        // Stopping itself lets the parent's waitpid return before the exec, so the tracing options
        // are set before the program makes its first call.
        raise(SIGSTOP);
    });
    const pid_t child = installer.pid;

    int status = 0;
    waitpid(child, &status, 0);
    bool broken = false; // a register could not be written: the run is not what was asked
    if (WIFSTOPPED(status)) {
        // TRACESYSGOOD marks system call stops as SIGTRAP with bit 0x80, apart from a real
        // SIGTRAP. TRACEEXEC reports the exec as an event, and EXITKILL kills the child if the
        // tracer ends first.
        ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
        bool started = false;   // past the exec of the program
        bool recording = false; // from the first getcwd on
        int pending_error = 0;  // the error the call being skipped returns
        int signal_to_pass = 0;
        for (;;) {
            // Resumes until the next system call entry or exit, handing back any signal held at
            // the last stop.
            ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_to_pass)));
            if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
                break;
            }
            signal_to_pass = 0;
            const int stop = WSTOPSIG(status);
            if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
                started = true;
            } else if (stop == (SIGTRAP | 0x80)) {
                call next;
                if (!decode(child, &next)) {
                    // A call skipped at its entry ends here: its result becomes the negated error,
                    // and pending_error clears so the next exit is left alone.
                    if (pending_error != 0) {
                        broken = broken || !set_result(child, -static_cast<long>(pending_error));
                        pending_error = 0;
                    }
                    continue;
                }
                // Calls before the exec, and the program's own start-up calls before its first
                // getcwd, are neither listed nor offered to fail.
                recording = recording || (started && next.name == "getcwd");
                if (!recording) {
                    continue;
                }
                // The index is the list's size before this call is added, so getcwd is 0 and each
                // recorded call, failed or made, takes the next number.
                const int error = fail(next, result.calls.size());
                result.calls.push_back(next);
                if (error != 0) {
                    broken = broken || !skip_call(child);
                    pending_error = error;
                }
            } else if (stop != SIGTRAP) {
                // Other signals go back to the child on the next resume; a plain SIGTRAP is
                // dropped.
                signal_to_pass = stop;
            }
        }
    }

    result.output = host_fixture::drain(installer.output);
    // A failed register write, or the child's exit code 125 from a refused PTRACE_TRACEME, marks
    // the run as not traced.
    result.traced = !broken && !(WIFEXITED(status) && WEXITSTATUS(status) == 125);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace syscall_fault
