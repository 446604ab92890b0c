// Linked into a test-only build of the installer: its own fsync and
// fdatasync, and unlink, take the place of the C library's, so that the
// program's flushes go wrong in the way QUARNEL_FLUSH_FAULT names:
//
//   file         a file's flush returns success without reaching the system
//   folder       a folder's flush returns success without reaching the system
//   folder-late  a folder's flush is held back and made only after the next
//                unlink the program makes
//   late-pwrite, late-writev, late-sendfile, late-copy
//                a file's flush is made, and then the file is written once
//                more with pwrite, writev, sendfile or copy_file_range (a
//                byte past its end, cut off again, so its contents stay), so
//                its last write is not on stable storage
//
// Unset or empty, every call goes to the system unchanged. The flush order
// test requires this build to fail it, for the fault's own reason.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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

// A descriptor holding the one byte "x", read from its start: in fd's own
// folder (copy_file_range copies within one file system), or in memory.
int one_byte_source(int fd, bool beside)
{
    char link[64];
    char folder[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, folder, sizeof folder - 1);
    folder[length > 0 ? length : 0] = '\0';
    char* slash = std::strrchr(folder, '/');
    if (slash != nullptr) {
        *slash = '\0';
    }
    const int source = beside ? open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : memfd_create("late", MFD_CLOEXEC);
    if (source >= 0 && pwrite(source, "x", 1, 0) != 1) {
        close(source);
        return -1;
    }
    return source;
}

// Writes a byte past the end of the file open as fd in the way the fault
// names; what it wrote, -1 when it failed or the fault is another.
ssize_t write_late(int fd, off_t size)
{
    if (fault_is("late-pwrite")) {
        return pwrite(fd, "x", 1, size);
    }
    if (fault_is("late-writev")) {
        char byte = 'x';
        const iovec one = {&byte, 1};
        return lseek(fd, size, SEEK_SET) == size ? writev(fd, &one, 1) : -1;
    }
    const bool copy = fault_is("late-copy");
    if (!copy && !fault_is("late-sendfile")) {
        return -1;
    }
    const int source = one_byte_source(fd, copy);
    ssize_t wrote = -1;
    if (source >= 0 && copy) {
        loff_t from = 0;
        loff_t to = size;
        wrote = copy_file_range(source, &from, fd, &to, 1, 0);
    } else if (source >= 0 && lseek(fd, size, SEEK_SET) == size) {
        off_t from = 0;
        wrote = sendfile(fd, source, &from, 1);
    }
    close(source);
    return wrote;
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
    const int flushed = static_cast<int>(syscall(number, fd));
    // The byte written late is cut off again, so the contents stay the
    // source's; a cut that fails shows as a unit that is not whole.
    if (!folder && write_late(fd, st.st_size) > 0 && ftruncate(fd, st.st_size) != 0) {
        return -1;
    }
    return flushed;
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
