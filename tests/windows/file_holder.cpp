// For the wine tests only, never shipped: a second process that holds files
// open with no sharing, as a virus scanner, an indexer or a backup tool does
// for a moment, so that the installer meets sharing violations
// (tests/windows/test_held_files.py, test_failure_report.py).
//
//   file_holder HOLD_MS RELEASE PATH...
//
// Each PATH is a file, or a pattern (with * or ?) for a file that is yet to
// appear in its folder, such as the copy's temporary: the first match is
// taken the moment it can be opened. Each is opened with GENERIC_READ and
// share mode 0, tried again while it is missing or another process has it
// open. Prints "seeking" as it starts, "refused N" the first time a match of
// pattern N is there but another process's open of it refuses us (a sharing
// violation), "held N" for each file in turn and
// then "holding" once all are held, keeps
// them HOLD_MS milliseconds, or until the file RELEASE exists when it is not
// "-", and prints "released" before it exits (0). A file that cannot be held
// within a minute ends it with exit code 2 ("missed N").
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace
{

constexpr int most_files = 64;
constexpr DWORD seek_ms = 60000;

HANDLE held[most_files];

void say(const char* what, int index)
{
    if (index < 0) {
        std::printf("%s\n", what);
    } else {
        std::printf("%s %d\n", what, index);
    }
    std::fflush(stdout);
}

HANDLE open_unshared(const wchar_t* path)
{
    return CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The first file matching pattern that can be opened unshared. Once a match
// is seen only its open is tried again, without pause, until it succeeds or
// the file has gone: a temporary may live for milliseconds only.
HANDLE hold_first_match(const wchar_t* pattern, int index, ULONGLONG deadline)
{
    bool refused = false;
    wchar_t path[1024];
    const wchar_t* last_separator = std::wcsrchr(pattern, L'\\');
    std::size_t folder_length = last_separator ? static_cast<std::size_t>(last_separator - pattern) + 1 : 0;
    if (folder_length >= 512) {
        return INVALID_HANDLE_VALUE;
    }
    std::wmemcpy(path, pattern, folder_length);
    while (GetTickCount64() < deadline) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern, &found);
        if (search == INVALID_HANDLE_VALUE) {
            continue;
        }
        FindClose(search);
        std::size_t name_length = std::wcslen(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || folder_length + name_length >= 1024) {
            continue;
        }
        std::wmemcpy(path + folder_length, found.cFileName, name_length + 1);
        while (GetTickCount64() < deadline) {
            HANDLE file = open_unshared(path);
            if (file != INVALID_HANDLE_VALUE) {
                return file;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                break;
            }
            if (error == ERROR_SHARING_VIOLATION && !refused) {
                refused = true;
                say("refused", index);
            }
        }
    }
    return INVALID_HANDLE_VALUE;
}

HANDLE hold_file(const wchar_t* path, ULONGLONG deadline)
{
    for (;;) {
        HANDLE file = open_unshared(path);
        if (file != INVALID_HANDLE_VALUE || GetTickCount64() >= deadline) {
            return file;
        }
        Sleep(1);
    }
}

bool is_pattern(const wchar_t* path)
{
    return std::wcspbrk(path, L"*?") != nullptr;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4 || argc - 3 > most_files) {
        std::fprintf(stderr, "usage: file_holder HOLD_MS RELEASE PATH... (at most %d)\n", most_files);
        return 2;
    }
    DWORD hold_ms = std::wcstoul(argv[1], nullptr, 10);
    const wchar_t* release = std::wcscmp(argv[2], L"-") == 0 ? nullptr : argv[2];
    int count = argc - 3;
    ULONGLONG deadline = GetTickCount64() + seek_ms;
    say("seeking", -1);
    for (int i = 0; i < count; ++i) {
        const wchar_t* path = argv[3 + i];
        held[i] = is_pattern(path) ? hold_first_match(path, i, deadline) : hold_file(path, deadline);
        if (held[i] == INVALID_HANDLE_VALUE) {
            say("missed", i);
            return 2;
        }
        say("held", i);
    }
    say("holding", -1);
    ULONGLONG until = GetTickCount64() + hold_ms;
    while (GetTickCount64() < until) {
        if (release && GetFileAttributesW(release) != INVALID_FILE_ATTRIBUTES) {
            break;
        }
        Sleep(10);
    }
    for (int i = 0; i < count; ++i) {
        CloseHandle(held[i]);
    }
    say("released", -1);
    return 0;
}
