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
// path arguments are read for those that take them.
call decode(pid_t pid, bool* entering)
{
    call decoded{"other", {}};
    __ptrace_syscall_info info;
    *entering = ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY;
    if (!*entering) {
        return decoded;
    }
    const auto nr = static_cast<long>(info.entry.nr);
    const auto* args = info.entry.args;
    auto path = [pid, args](int index) { return peek_string(pid, args[index]); };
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
        decoded.name = "write";
        break;
    case SYS_fsync:
        decoded.name = "fsync";
        break;
    case SYS_fchmod:
        decoded.name = "fchmod";
        break;
    case SYS_close:
        decoded.name = "close";
        break;
    default:
        break;
    }
    return decoded;
}

} // namespace

outcome run(const std::string& dir, const std::string& argv0, const std::function<verdict(const call&)>& decide)
{
    outcome result;
    const host_fixture::started_installer installer = host_fixture::start_installer(dir, argv0, {}, [] {
        // The leak check at the end of a sanitized build cannot run traced.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(125);
        }
        raise(SIGSTOP);
    });
    const pid_t child = installer.pid;

    int status = 0;
    waitpid(child, &status, 0);
    bool reaped = !WIFSTOPPED(status);
    if (!reaped) {
        ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
        bool started = false; // past the exec of the program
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
                bool entering = false;
                const call next = decode(child, &entering);
                if (!entering || !started) {
                    continue;
                }
                const verdict v = decide(next);
                if (v == verdict::kill) {
                    kill(child, SIGKILL);
                    break;
                }
                if (v == verdict::let_go) {
                    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
                    break;
                }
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

} // namespace syscall_trace
