// The host's words for the errors its layer reports: strerror's for a
// failure that came from errno, fixed ones (Windows' own) for the Win32 codes
// the layer gives itself.
#include <cstring>

#include "host_errors.h"
#include "platform/error_words.h"

namespace
{

const char* win32_words(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND:
        return "The system cannot find the path specified";
    case ERROR_ACCESS_DENIED:
        return "Access is denied";
    case ERROR_NO_MORE_FILES:
        return "There are no more files";
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect";
    case ERROR_INVALID_NAME:
        return "The filename, directory name, or volume label syntax is incorrect";
    case ERROR_ALREADY_EXISTS:
        return "Cannot create a file when that file already exists";
    case ERROR_FILENAME_EXCED_RANGE:
        return "The filename or extension is too long";
    default:
        return nullptr;
    }
}

} // namespace

void describe_error(DWORD error, char* text, std::size_t room)
{
    const char* words = nullptr;
    if ((error & errno_error_flag) != 0) {
        words = std::strerror(static_cast<int>(error & ~errno_error_flag));
    } else {
        words = win32_words(error);
    }
    put_error_words(words, error, text, room);
}
