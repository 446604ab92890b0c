#include "syscall_trace.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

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

// The calls a copy, a delete and the folder handling are made of, by number;
// path arguments are read for those that take them, the descriptor for
// those that act on one.
call decode(pid_t pid, const __ptrace_syscall_info& info)
{
    call decoded{"other", {}};
    const auto nr = static_cast<long>(info.entry.nr);
    const auto* args = info.entry.args;
    auto path = [pid, args](int index) { return peek_string(pid, args[index]); };
    const auto fd = static_cast<long long>(static_cast<int>(args[0]));
    switch (nr) {
    case SYS_openat:
        decoded = {"open", {path(1)}};
        break;
#ifdef SYS_renameat
    case SYS_renameat:
#endif
    case SYS_renameat2:
        decoded = {"rename", {path(1), path(3)}};
        break;
    case SYS_unlinkat:
        decoded = {"unlink", {path(1)}};
        break;
    case SYS_mkdirat:
        decoded = {"mkdir", {path(1)}};
        break;
    case SYS_linkat:
        decoded = {"link", {path(1), path(3)}};
        break;
    case SYS_chdir:
        decoded = {"chdir", {path(0)}};
        break;
#ifdef SYS_open
    case SYS_open:
        decoded = {"open", {path(0)}};
        break;
#endif
#ifdef SYS_rename
    case SYS_rename:
        decoded = {"rename", {path(0), path(1)}};
        break;
#endif
#ifdef SYS_unlink
    case SYS_unlink:
        decoded = {"unlink", {path(0)}};
        break;
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
        decoded = {"mkdir", {path(0)}};
        break;
#endif
    case SYS_write:
        decoded = {"write", {}, fd};
        break;
    case SYS_fsync:
        decoded = {"fsync", {}, fd};
        break;
    case SYS_fdatasync:
        decoded = {"fdatasync", {}, fd};
        break;
    case SYS_fchmod:
        decoded = {"fchmod", {}, fd};
        break;
    case SYS_close:
        decoded = {"close", {}, fd};
        break;
    default:
        break;
    }
    return decoded;
}

// Starts the installer (or the program at program_path) in dir under
// ptrace, and calls on_entry at the entry of every system call it makes after
// it started and on_exit with the result of each that completes.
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
    if (!reaped) {
        ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
        bool started = false; // past the exec of the program
        bool in_call = false; // stopped at the entry of a call that was reported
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
                    if (on_exit) {
                        on_exit(info.exit.rval);
                    }
                }
                if (!known || info.op != PTRACE_SYSCALL_INFO_ENTRY || !started) {
                    continue;
                }
                const verdict v = on_entry(decode(child, info));
                if (v == verdict::kill) {
                    kill(child, SIGKILL);
                    break;
                }
                if (v == verdict::let_go) {
                    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
                    break;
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
    result.traced = !(WIFEXITED(status) && WEXITSTATUS(status) == 125);
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace

outcome run(const std::string& dir, const std::string& argv0, const std::function<verdict(const call&)>& decide)
{
    return trace(dir, argv0, {}, {}, decide, {});
}

recording record(const std::string& dir, const std::string& argv0, const std::string& program_path,
                 const std::vector<std::pair<std::string, std::string>>& environment)
{
    recording recorded;
    recorded.ran = trace(
        dir, argv0, program_path, environment,
        [&](const call& next) {
            recorded.calls.push_back({next, 0});
            return verdict::go_on;
        },
        [&](long long returned) { recorded.calls.back().result = returned; });
    return recorded;
}

bool refusal_allowed()
{
    return QUARNEL_TRACE_OPTIONAL != 0;
}

} // namespace syscall_trace
