// The host has no Windows folder, and its system names no folder as its own
// the way Windows names that one (GetWindowsDirectoryW), so no working folder
// is refused here: a list of our own (/, /usr, /etc) would refuse folders by
// a rule that no system states.
#include "platform/platform.h"

bool in_windows_folder(LPCSTR)
{
    return false;
}
