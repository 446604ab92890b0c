// The table of the Windows side's system calls as the program ships it: each
// entry is the system's function, or for one that not every Windows has, a
// function of ours that looks it up. Filled when the program is loaded,
// before any code of ours runs.
#include "system_calls.h"

namespace
{

// A function of a DLL that every process of the systems that have the
// function has loaded: looked up, never loaded, so that no DLL comes from
// anywhere the search might reach. Null when it is not there.
template <typename Function> Function loaded_function(const char* dll, const char* name)
{
    const HMODULE module = GetModuleHandleA(dll);
    if (module == nullptr) {
        return nullptr;
    }
    // Through the generic function pointer type, which any function pointer
    // converts to and from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// ADVAPI32's GetTokenInformation lives in kernelbase.dll from Windows 8 on
// (ADVAPI32 forwards it there); importing it would load ADVAPI32 before the
// entry point restricts the DLL search. Before Windows 8 it is not found
// there, and the policy it is asked for does not exist either.
BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                                  PDWORD returned)
{
    const auto function = loaded_function<decltype(&::GetTokenInformation)>("kernelbase.dll", "GetTokenInformation");
    if (function == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return function(token, kind, information, length, returned);
}

// Windows 8 and later.
BOOL WINAPI set_process_mitigation_policy(PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T length)
{
    const auto function =
        loaded_function<decltype(&::SetProcessMitigationPolicy)>("kernel32.dll", "SetProcessMitigationPolicy");
    if (function == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return function(policy, buffer, length);
}

} // namespace

system_call_table system_calls = {
    ::AreFileApisANSI,
    ::CloseHandle,
    ::CopyFileW,
    ::CreateFileW,
    ::DeleteFileW,
    ::FindClose,
    ::FindFirstFileW,
    ::FindNextFileW,
    ::FlushFileBuffers,
    ::GetCurrentProcessId,
    ::GetFileAttributesExW,
    ::GetFileAttributesW,
    ::GetFileInformationByHandle,
    ::GetFileSizeEx,
    ::GetFullPathNameW,
    ::GetLastError,
    ::GetTickCount64,
    get_token_information,
    ::MoveFileExW,
    ::MultiByteToWideChar,
    ::OpenProcess,
    ::SetFileAttributesW,
    ::SetLastError,
    set_process_mitigation_policy,
    ::Sleep,
    ::WaitForSingleObject,
};
