#include "syscall_trace.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "host_fixture.h"

namespace syscall_trace
{
namespace
{

std::string peek_string(pid_t pid, std::uint64_t address)
{
    std::string text;
    while (text.size() < 4096) {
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

// How a call's arguments are read: which hold paths, which the descriptor it
// acts on (written to, for a copy between two), which the open flags.
struct call_kind {
    long number;
    const char* name;
    int path_a = -1;
    int path_b = -1;
    int fd_arg = -1;
    int open_flags = -1;
    // The folder descriptors that path_a and path_b are relative to (the *at
    // calls), else -1.
    int dirfd_a = -1;
    int dirfd_b = -1;
};

// The calls a copy, a delete, the search and the folder handling are made of,
// by number; calls that do the same thing share a name.
const call_kind kinds[] = {
    {SYS_openat, "open", 1, -1, -1, 2, 0},
    {SYS_read, "read", -1, -1, 0},
    {SYS_pread64, "read", -1, -1, 0},
    {SYS_readv, "read", -1, -1, 0},
    {SYS_preadv, "read", -1, -1, 0},
    {SYS_preadv2, "read", -1, -1, 0},
    {SYS_write, "write", -1, -1, 0},
    {SYS_pwrite64, "write", -1, -1, 0},
    {SYS_writev, "write", -1, -1, 0},
    {SYS_pwritev, "write", -1, -1, 0},
    {SYS_pwritev2, "write", -1, -1, 0},
    {SYS_copy_file_range, "write", -1, -1, 2},
    {SYS_sendfile, "write", -1, -1, 0},
    {SYS_close, "close", -1, -1, 0},
    {SYS_fsync, "fsync", -1, -1, 0},
    {SYS_fdatasync, "fdatasync", -1, -1, 0},
    {SYS_fchmod, "fchmod", -1, -1, 0},
    {SYS_fcntl, "fcntl", -1, -1, 0},
    {SYS_fstat, "fstat", -1, -1, 0},
    {SYS_getdents64, "getdents", -1, -1, 0},
    {SYS_renameat, "rename", 1, 3, -1, -1, 0, 2},
    {SYS_renameat2, "rename", 1, 3, -1, -1, 0, 2},
    {SYS_linkat, "link", 1, 3, -1, -1, 0, 2},
    {SYS_unlinkat, "unlink", 1, -1, -1, -1, 0},
    {SYS_mkdirat, "mkdir", 1, -1, -1, -1, 0},
    {SYS_statx, "stat", 1, -1, -1, -1, 0},
    {SYS_chdir, "chdir", 0},
    {SYS_getcwd, "getcwd"},
    {SYS_kill, "kill"},
    {SYS_getrandom, "random"},
    {SYS_nanosleep, "sleep"},
    {SYS_clock_nanosleep, "sleep"},
#ifdef SYS_clock_nanosleep_time64 // 32-bit
    {SYS_clock_nanosleep_time64, "sleep"},
#endif
#ifdef SYS_newfstatat // 64-bit
    {SYS_newfstatat, "stat", 1, -1, -1, -1, 0},
#endif
#ifdef SYS_fcntl64 // 32-bit
    {SYS_fstatat64, "stat", 1, -1, -1, -1, 0},
    {SYS_stat64, "stat", 0},
    {SYS_lstat64, "stat", 0},
    {SYS_fstat64, "fstat", -1, -1, 0},
    {SYS_fcntl64, "fcntl", -1, -1, 0},
    {SYS_sendfile64, "write", -1, -1, 0},
#endif
#ifdef SYS_open // the calls by path alone, which x86 keeps and newer architectures dropped
    {SYS_open, "open", 0, -1, -1, 1},
    {SYS_stat, "stat", 0},
    {SYS_lstat, "stat", 0},
    {SYS_rename, "rename", 0, 1},
    {SYS_link, "link", 0, 1},
    {SYS_unlink, "unlink", 0},
    {SYS_mkdir, "mkdir", 0},
    {SYS_getdents, "getdents", -1, -1, 0},
#endif
};

// What the system names the program's descriptor fd now ("" when it cannot
// be read), as /proc shows it.
std::string descriptor_path(pid_t pid, long long fd)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// opened_as holds the path each descriptor the program opened was opened with.
call decode(pid_t pid, const __ptrace_syscall_info& info, const std::map<long long, std::string>& opened_as)
{
    call decoded;
    decoded.name = "other";
    const auto nr = static_cast<long>(info.entry.nr);
    const auto* args = info.entry.args;
    for (const call_kind& kind : kinds) {
        if (kind.number != nr) {
            continue;
        }
        decoded.name = kind.name;
        const int dirfds[] = {kind.dirfd_a, kind.dirfd_b};
        const int indexes[] = {kind.path_a, kind.path_b};
        for (int i = 0; i < 2; ++i) {
            if (indexes[i] < 0) {
                continue;
            }
            std::string path = peek_string(pid, args[indexes[i]]);
            // A path relative to a folder's descriptor is given after that
            // folder's path, as the system names it.
            const auto dirfd = dirfds[i] >= 0 ? static_cast<long long>(static_cast<int>(args[dirfds[i]])) : -1;
            if (dirfd >= 0 && !path.empty() && path[0] != '/') {
                const auto known = opened_as.find(dirfd);
                path = (known != opened_as.end() ? known->second : descriptor_path(pid, dirfd)) + "/" + path;
            }
            decoded.paths.push_back(path);
        }
        if (kind.fd_arg >= 0) {
            decoded.fd = static_cast<long long>(static_cast<int>(args[kind.fd_arg]));
            const auto known = opened_as.find(decoded.fd);
            decoded.fd_path = known != opened_as.end() ? known->second : descriptor_path(pid, decoded.fd);
        }
        if (kind.open_flags >= 0) {
            decoded.open_flags = static_cast<int>(args[kind.open_flags]);
        }
        break;
    }
    return decoded;
}

// At a call's entry: no call is made (the number is one the system does not
// have). At its exit: the program sees result. Only x86 is done here; elsewhere
// the calls cannot be failed.
#if defined(__x86_64__) || defined(__i386__)
template <typename Change> bool change_registers(pid_t pid, Change change)
{
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    change(regs);
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#endif
#if defined(__x86_64__)
bool skip_call(pid_t pid)
{
    return change_registers(pid, [](user_regs_struct& regs) { regs.orig_rax = static_cast<unsigned long long>(-1LL); });
}
bool set_result(pid_t pid, long long result)
{
    return change_registers(pid,
                            [result](user_regs_struct& regs) { regs.rax = static_cast<unsigned long long>(result); });
}
#elif defined(__i386__)
bool skip_call(pid_t pid)
{
    return change_registers(pid, [](user_regs_struct& regs) { regs.orig_eax = -1; });
}
bool set_result(pid_t pid, long long result)
{
    return change_registers(pid, [result](user_regs_struct& regs) { regs.eax = static_cast<long>(result); });
}
#else
bool skip_call(pid_t)
{
    return false;
}
bool set_result(pid_t, long long)
{
    return false;
}
#endif

// Starts the installer (or the program at program_path) in dir under
// ptrace, and calls on_entry at the entry of every system call it makes after
// it started and on_exit with the result of each that completes or fails.
outcome trace(const std::string& dir, const std::string& argv0, const std::string& program_path,
              const std::vector<std::pair<std::string, std::string>>& environment,
              const std::function<verdict(const call&)>& on_entry, const std::function<void(long long)>& on_exit)
{
    outcome result;
    const host_fixture::started_installer installer = host_fixture::start_installer(dir, argv0, {}, [&] {
        // The leak check at the end of a sanitized build cannot run traced.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(125);
        }
        raise(SIGSTOP);
        if (!program_path.empty()) {
            char* const argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
            execv(program_path.c_str(), argv);
            _exit(127);
        }
    });
    const pid_t child = installer.pid;

    int status = 0;
    waitpid(child, &status, 0);
    bool reaped = !WIFSTOPPED(status);
    bool broken = false; // a register could not be written: the run is not what was asked
    long calls_seen = 0; // calls of the program decoded
    if (!reaped) {
        ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
        bool started = false; // past the exec of the program
        bool in_call = false; // stopped at the entry of a call that was reported
        call entered;         // that call
        std::map<long long, std::string> opened_as;
        int pending_error = 0; // the error the call being skipped returns
        int signal_to_pass = 0;
        for (;;) {
            ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_to_pass)));
            if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
                reaped = true;
                break;
            }
            signal_to_pass = 0;
            const int stop = WSTOPSIG(status);
            if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
                started = true;
            } else if (stop == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info;
                const bool known =
                    ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) > 0;
                if (known && info.op == PTRACE_SYSCALL_INFO_EXIT && in_call) {
                    in_call = false;
                    long long returned = info.exit.rval;
                    if (pending_error != 0) {
                        returned = -pending_error;
                        broken = broken || !set_result(child, returned);
                        pending_error = 0;
                    }
                    if (entered.name == "open" && returned >= 0) {
                        opened_as[returned] = descriptor_path(child, returned);
                    }
                    if (on_exit) {
                        on_exit(returned);
                    }
                }
                if (!known || info.op != PTRACE_SYSCALL_INFO_ENTRY || !started) {
                    continue;
                }
                entered = decode(child, info, opened_as);
                ++calls_seen;
                // The number is free again however the close ends.
                if (entered.name == "close") {
                    opened_as.erase(entered.fd);
                }
                const verdict v = on_entry(entered);
                if (v.what == verdict::action::kill) {
                    kill(child, SIGKILL);
                    break;
                }
                if (v.what == verdict::action::let_go) {
                    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
                    break;
                }
                if (v.what == verdict::action::fail) {
                    broken = broken || !skip_call(child);
                    pending_error = v.error;
                }
                in_call = true;
            } else if (stop != SIGTRAP) {
                signal_to_pass = stop;
            }
        }
    }

    result.output = host_fixture::drain(installer.output);
    if (!reaped) {
        waitpid(child, &status, 0);
    }
    // Tracing that saw none of the program's calls proved nothing about it.
    result.traced = !broken && calls_seen > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 125);
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

recording record_calls(const std::string& dir, const std::string& argv0, const std::string& program_path,
                       const std::vector<std::pair<std::string, std::string>>& environment,
                       const std::function<verdict(const call&)>& decide)
{
    recording recorded;
    recorded.ran = trace(
        dir, argv0, program_path, environment,
        [&](const call& next) {
            recorded.calls.push_back({next, 0});
            return decide(next);
        },
        [&](long long returned) { recorded.calls.back().result = returned; });
    return recorded;
}

} // namespace

outcome run(const std::string& dir, const std::string& argv0, const std::function<verdict(const call&)>& decide)
{
    return trace(dir, argv0, {}, {}, decide, {});
}

recording record(const std::string& dir, const std::string& argv0, const std::function<verdict(const call&)>& decide)
{
    return record_calls(dir, argv0, {}, {}, decide);
}

recording record(const std::string& dir, const std::string& argv0, const std::string& program_path,
                 const std::vector<std::pair<std::string, std::string>>& environment)
{
    return record_calls(dir, argv0, program_path, environment, [](const call&) { return verdict::go_on; });
}

bool can_fail_calls()
{
#if defined(__x86_64__) || defined(__i386__)
    return true;
#else
    return false;
#endif
}

bool refusal_allowed()
{
    return QUARNEL_TRACE_OPTIONAL != 0;
}

} // namespace syscall_trace
