// For tests and the benchmark only, never shipped: the copy as the system's
// plain CopyFileA, which writes straight into the destination's name and
// flushes nothing. Built into quarnel-install-plaincopy.exe, the installer
// the Windows kill and flush tests must find at fault, and the benchmark's
// measure of what the flushed copy costs.
#include "platform/platform.h"

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    return CopyFileA(lpExistingFileName, lpNewFileName, bFailIfExists);
}

// Nor does it ride out a file held elsewhere: a failed removal stays failed.
void start_retry_budget() {}

bool wait_before_retry(DWORD, DWORD, int)
{
    return false;
}

// Nor does it check anything before a source goes, or know of case twins.
BOOL copy_still_in_place(LPCSTR, LPCSTR)
{
    return TRUE;
}

const char* case_twin_name()
{
    return "";
}
