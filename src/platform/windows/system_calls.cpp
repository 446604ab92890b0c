// The table of the Windows side's system calls as the program ships it: each
// entry is the system's function, or for one that not every Windows has, a
// function of ours that looks it up (late_calls.cpp). Filled when the
// program is loaded, before any code of ours runs.
#include "system_calls.h"

#include "late_calls.h"

system_call_table system_calls = {
    ::AreFileApisANSI,
    ::CloseHandle,
    ::CreateFileW,
    ::FindClose,
    ::FindFirstFileW,
    ::FindNextFileW,
    ::FlushFileBuffers,
    ::GetCurrentProcessId,
    ::GetFileAttributesExW,
    ::GetFileAttributesW,
    ::GetFileInformationByHandle,
    ::GetFileInformationByHandleEx,
    ::GetFullPathNameW,
    ::GetLastError,
    ::GetTickCount64,
    get_token_information,
    ::MultiByteToWideChar,
    query_information_file,
    query_object,
    ::OpenProcess,
    system_random,
    ::ReadFile,
    ::SetFileInformationByHandle,
    ::SetLastError,
    set_process_mitigation_policy,
    ::Sleep,
    ::WaitForSingleObject,
    ::WriteFile,
};
