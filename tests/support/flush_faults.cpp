// Linked into a test-only build of the installer: its own fsync and
// fdatasync, and unlink, take the place of the C library's, so that the
// program's flushes go wrong in the way QUARNEL_FLUSH_FAULT names:
//
//   file         a file's flush returns success without reaching the system
//   folder       a folder's flush returns success without reaching the system
//   folder-late  a folder's flush is held back and made only after the next
//                unlink the program makes
//
// Unset or empty, every call goes to the system unchanged. The flush order
// test requires this build to fail it, for the fault's own reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

char held_back_folder[PATH_MAX];

bool fault_is(const char* name)
{
    const char* fault = std::getenv("QUARNEL_FLUSH_FAULT");
    return fault != nullptr && std::strcmp(fault, name) == 0;
}

int flush(int fd, long number)
{
    struct stat st;
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if ((folder && fault_is("folder")) || (!folder && fault_is("file"))) {
        return 0;
    }
    if (folder && fault_is("folder-late")) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, held_back_folder, sizeof held_back_folder - 1);
        held_back_folder[length > 0 ? length : 0] = '\0';
        return 0;
    }
    return static_cast<int>(syscall(number, fd));
}

} // namespace

extern "C" int fsync(int fd)
{
    return flush(fd, SYS_fsync);
}

extern "C" int fdatasync(int fd)
{
    return flush(fd, SYS_fdatasync);
}

extern "C" int unlink(const char* path)
{
    const int result = unlinkat(AT_FDCWD, path, 0);
    if (held_back_folder[0] != '\0') {
        const int fd = open(held_back_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            syscall(SYS_fsync, fd);
            close(fd);
        }
        held_back_folder[0] = '\0';
    }
    return result;
}
