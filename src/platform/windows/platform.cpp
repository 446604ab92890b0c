// The Windows side of the platform layer: the operations of our own. The
// Win32 names themselves are the system's.
#include "platform/platform.h"

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    return CopyFileA(lpExistingFileName, lpNewFileName, bFailIfExists);
}
