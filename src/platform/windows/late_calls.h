// The call table's entries that are looked up when first called
// (late_calls.cpp), each with the signature of the system's function it
// stands for. Private to the Windows side's table.
#pragma once

#include "system_calls.h"

// ProcessPrng, else RtlGenRandom.
BOOL WINAPI system_random(PBYTE buffer, SIZE_T length);
// ntdll's NtQueryInformationFile; a failure's status becomes the last error.
NTSTATUS NTAPI query_information_file(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG size,
                                      FILE_INFORMATION_CLASS what);
// ntdll's NtQueryObject; a failure's status becomes the last error.
NTSTATUS NTAPI query_object(HANDLE object, OBJECT_INFORMATION_CLASS what, PVOID information, ULONG size,
                            PULONG returned);
// kernelbase's GetTokenInformation (Windows 8 and later).
BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                                  PDWORD returned);
// SetProcessMitigationPolicy (Windows 8 and later).
BOOL WINAPI set_process_mitigation_policy(PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T length);
