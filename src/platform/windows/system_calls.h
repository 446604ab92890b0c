// The system calls the Windows side makes (platform.cpp), each through one
// entry of this table, in the manner of SQLite's aSyscall. In the program
// every entry is the system's own function (system_calls.cpp). A test build
// of the program puts functions of its own in their place, to log each call
// and to make a chosen one fail as the system would; nothing else changes.
// An entry added here goes into both lists, system_calls.cpp and the test
// build's; a list that misses one does not compile (the warning for a
// missing initializer is an error). A function that not every Windows the
// program runs on has is looked up when it is called (late_calls.cpp), so
// that the program still starts there; its entry then fails with
// ERROR_PROC_NOT_FOUND.
#pragma once

#include "win32.h"

#include <winternl.h>

// bcryptprimitives' random source (Windows 10 and later), declared for its
// type alone: the program never imports it, and looks it up at run time
// (late_calls.cpp).
extern "C" BOOL WINAPI ProcessPrng(PBYTE pbData, SIZE_T cbData);

struct system_call_table {
    decltype(&::AreFileApisANSI) AreFileApisANSI;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::FindClose) FindClose;
    decltype(&::FindFirstFileW) FindFirstFileW;
    decltype(&::FindNextFileW) FindNextFileW;
    decltype(&::FlushFileBuffers) FlushFileBuffers;
    decltype(&::GetCurrentProcessId) GetCurrentProcessId;
    decltype(&::GetFileAttributesExW) GetFileAttributesExW;
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
    decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
    decltype(&::GetFullPathNameW) GetFullPathNameW;
    decltype(&::GetLastError) GetLastError;
    decltype(&::GetTickCount64) GetTickCount64;
    decltype(&::GetTokenInformation) GetTokenInformation;
    decltype(&::MultiByteToWideChar) MultiByteToWideChar;
    // ntdll's two, looked up at their first use (late_calls.cpp); on failure it
    // also sets the last error, as the Win32 calls do.
    decltype(&::NtQueryInformationFile) NtQueryInformationFile;
    decltype(&::NtQueryObject) NtQueryObject;
    decltype(&::OpenProcess) OpenProcess;
    // The system's random source (late_calls.cpp): ProcessPrng, or where
    // that is missing advapi32's RtlGenRandom.
    decltype(&::ProcessPrng) ProcessPrng;
    decltype(&::ReadFile) ReadFile;
    decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
    decltype(&::SetLastError) SetLastError;
    decltype(&::SetProcessMitigationPolicy) SetProcessMitigationPolicy;
    decltype(&::Sleep) Sleep;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::WriteFile) WriteFile;
};

extern system_call_table system_calls;
