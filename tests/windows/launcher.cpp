// For the wine tests only, never shipped: starts a program as another
// program that launches it would, in the ways the installer must hold up to
// (tests/windows/test_redirection_guard.py, test_windows_folder.py).
//
//   launcher [--limited] [--in FOLDER] PROGRAM
//
// --limited: with the limited token linked to this process's elevated one,
// as Windows starts a program for an administrator who has not confirmed
// elevation (wine starts every program elevated). --in FOLDER: in that
// working folder, given as the text FOLDER (wine keeps its spelling, so a
// folder can be named in another case than on disk). The program is given
// its path in double quotes as its command line, as wine does. Waits for it
// and exits with its exit code; a launch that fails prints why and exits
// with 200 or more, an exit code the installer never has.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace
{

int fail(const char* what, int code)
{
    std::printf("launcher: %s failed: error %lu\n", what, static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    return code;
}

// The limited token linked to the process's own, made a primary token that
// a process can be started with; null when there is none.
HANDLE limited_token()
{
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) {
        return nullptr;
    }
    TOKEN_LINKED_TOKEN linked = {};
    DWORD length = 0;
    const BOOL got = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &length);
    CloseHandle(own);
    if (!got) {
        return nullptr;
    }
    HANDLE primary = nullptr;
    const BOOL made =
        DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
    CloseHandle(linked.LinkedToken);
    return made ? primary : nullptr;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    bool limited = false;
    const wchar_t* folder = nullptr;
    int at = 1;
    for (; at < argc; ++at) {
        if (std::wcscmp(argv[at], L"--limited") == 0) {
            limited = true;
        } else if (std::wcscmp(argv[at], L"--in") == 0 && at + 1 < argc) {
            folder = argv[++at];
        } else {
            break;
        }
    }
    if (at + 1 != argc) {
        std::printf("usage: launcher [--limited] [--in FOLDER] PROGRAM\n");
        return 200;
    }
    const wchar_t* program = argv[at];
    wchar_t command_line[2 * MAX_PATH];
    if (std::swprintf(command_line, sizeof command_line / sizeof command_line[0], L"\"%ls\"", program) < 0) {
        std::printf("launcher: the program's path is too long\n");
        return 200;
    }

    HANDLE token = nullptr;
    if (limited && (token = limited_token()) == nullptr) {
        return fail("taking the limited token", 201);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const BOOL started = token != nullptr ? CreateProcessAsUserW(token, program, command_line, nullptr, nullptr, FALSE,
                                                                 0, nullptr, folder, &startup, &process)
                                          : CreateProcessW(program, command_line, nullptr, nullptr, FALSE, 0, nullptr,
                                                           folder, &startup, &process);
    if (!started) {
        return fail("starting the program", 202);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 203;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
