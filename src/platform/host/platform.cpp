// KERNEL32 and USER32 as the installer relies on them, on a POSIX host.
// Path texts use '\' as the separator; a host name holding a backslash cannot
// be written as such a text, so it is never acted on, and a search that meets
// one says so (see advance).
#include "host_errors.h"
#include "host_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_errors.h"
#include "platform/durable_copy_side.h"
#include "platform/platform.h"
#include "wildcard.h"

namespace
{

std::string command_line_text;
DWORD last_error = 0;

// The folder is read as the search goes on, so memory does not grow with the
// number of entries. Entries are only ever removed after they were reported,
// and readdir reports every entry that is neither added nor removed during
// the walk exactly once, so deleting matches neither skips nor repeats one.
struct search_state {
    std::string dir; // host folder searched, ending in '/'
    std::string pattern;
    DIR* handle = nullptr;
    bool passed_over = false; // a match whose name holds a backslash
};

// Permission bits that grant write to nobody stand for the read-only
// attribute. The layer checks them itself, because root could write and
// unlink regardless.
bool is_read_only(mode_t mode)
{
    return (mode & 0222) == 0;
}

bool has_backslash(const std::string& text)
{
    return text.find('\\') != std::string::npos;
}

// Writes a found name into the record as wine's FindFirstFileA does: whole,
// with its zero, when it fits; else as many whole characters (UTF-8, the
// host's code page) as fit, with no zero, the rest of the record left as it
// was, so that the caller sees it was cut.
void put_found_name(const std::string& name, CHAR (&record)[MAX_PATH])
{
    if (name.size() < MAX_PATH) {
        std::memcpy(record, name.c_str(), name.size() + 1);
        return;
    }
    std::size_t cut = MAX_PATH;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    std::memcpy(record, name.data(), cut);
}

// Fills the find record for one entry; false when the entry has gone since
// the directory was read. An entry that is there but cannot be looked at is
// still reported, as the folder lists it, so that the copy meets it and says
// why it fails: a match is never passed over in silence.
bool fill_find_data(const search_state& search, const dirent& entry, WIN32_FIND_DATAA* data)
{
    const std::string name = entry.d_name;
    const std::string path = search.dir + name;
    struct stat st;
    // A link reports what it points to, as on Windows; a dangling one reports
    // itself.
    if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        std::memset(&st, 0, sizeof st);
        st.st_mode = entry.d_type == DT_DIR ? S_IFDIR | 0755 : S_IFREG | 0644;
    }
    // The name is put_found_name's: what it does not write stays as it was.
    std::memset(data, 0, offsetof(WIN32_FIND_DATAA, cFileName));
    std::memset(data->cAlternateFileName, 0, sizeof data->cAlternateFileName);
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    if (is_read_only(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    data->dwFileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xffffffffu);
    put_found_name(name, data->cFileName);
    return true;
}

// Reports the next matching entry that still exists. A match whose name
// holds a backslash cannot be reported (host_path would read it as another
// path) and is passed over, but not in silence: the search then ends with
// ERROR_INVALID_NAME, not as one that listed every match.
bool advance(search_state* search, WIN32_FIND_DATAA* data)
{
    errno = 0;
    while (const dirent* entry = readdir(search->handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && wildcard_match(search->pattern.c_str(), name.c_str())) {
            if (has_backslash(name)) {
                search->passed_over = true;
            } else if (fill_find_data(*search, *entry, data)) {
                return true;
            }
        }
        errno = 0;
    }
    // A walk that broke off is not the end of the matches.
    if (errno != 0) {
        last_error = error_from_errno(errno);
    } else {
        last_error = search->passed_over ? ERROR_INVALID_NAME : ERROR_NO_MORE_FILES;
    }
    return false;
}

void end_search(search_state* search)
{
    closedir(search->handle);
    delete search;
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool copy_contents(int from, int to)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (!write_all(to, buffer, static_cast<std::size_t>(got))) {
            return false;
        }
    }
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

DWORD errno_failure()
{
    return error_from_errno(errno != 0 ? errno : EIO);
}

// The folder copies go into, opened once per folder and pass (see
// side_open_folder): every step of a copy, the sweep and the check before a
// source goes work relative to it, so that a folder swapped for a link
// meanwhile cannot lead one step elsewhere than the others. The temporary's
// name is relative to it too: its name is longer than many a unit's, and a
// path to it could pass PATH_MAX where the destination's own does not.
int folder_fd = -1;

// The copy's state between its steps.
struct copy_state {
    std::string source_path;
    std::string destination;
    std::string leaf; // the destination's name in its folder
    int source = -1;
    struct stat source_stat;
    struct stat destination_stat;
    char temporary[64] = "";
    int temporary_fd = -1;
    file_identity identity; // the temporary's, taken at its flush
};
copy_state the_copy;

// The permission bits a copy takes: the source's, without set-id bits
// (copied by root, another user's set-id file would become a set-id program
// of root's), and never read-only: a copy nobody may write would stop the
// next version of the unit from replacing it.
mode_t copy_mode(mode_t source)
{
    const mode_t mode = source & 0777;
    return (mode & 0222) == 0 ? mode | 0200 : mode;
}

// A volume that keeps no permission bits (FAT, through FUSE or not) refuses
// to set them in one of these ways; the copy goes on without them.
bool bits_not_kept(int error)
{
    return error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

// The open folder read from its start, or nullptr.
DIR* read_open_folder()
{
    const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
    }
    return dir;
}

} // namespace

error_kind side_error_kind(DWORD error)
{
    if ((error & errno_error_flag) == 0) {
        return error_kind::other;
    }
    switch (static_cast<int>(error & ~errno_error_flag)) {
    case ENOENT:
        return error_kind::not_found;
    case EEXIST:
        return error_kind::exists;
    case EINTR:
        return error_kind::interrupted;
    case EBUSY:
        return error_kind::in_use;
    default:
        // Access denied here is the permission bits', never another
        // process's hold: it does not pass.
        return error_kind::other;
    }
}

unsigned long long side_milliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000u +
           static_cast<unsigned long long>(now.tv_nsec) / 1000000u;
}

void side_sleep(DWORD milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void side_set_last_error(DWORD error)
{
    last_error = error;
}

DWORD side_process_id()
{
    return static_cast<DWORD>(getpid());
}

bool side_process_has_ended(DWORD pid)
{
    return pid <= 0x7fffffffu && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

DWORD side_random(void* buffer, std::size_t size)
{
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(at, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno_failure();
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return 0;
}

DWORD side_take_paths(LPCSTR source, LPCSTR destination)
{
    the_copy.source_path = host_path(source);
    the_copy.destination = host_path(destination);
    const std::size_t slash = the_copy.destination.rfind('/');
    the_copy.leaf = slash == std::string::npos ? the_copy.destination : the_copy.destination.substr(slash + 1);
    return 0;
}

void side_end_copy()
{
    for (int* fd : {&the_copy.source, &the_copy.temporary_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    the_copy.temporary[0] = '\0';
}

DWORD side_open_folder()
{
    if (folder_fd >= 0) {
        close(folder_fd);
    }
    folder_fd = open(folder_of(the_copy.destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder_fd >= 0 ? 0 : errno_failure();
}

// Only a regular file with no other name is removed, looked at without
// following a link: a link, a folder, or a hard link to a file elsewhere
// under a temporary's name is not one of ours. Nothing else of a file is
// ever changed. dir reads the folder open as fd.
namespace
{
void sweep(DIR* dir, int fd, bool (*is_stale)(const char* name))
{
    while (const dirent* entry = readdir(dir)) {
        struct stat st;
        if (is_stale(entry->d_name) && fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink == 1) {
            unlinkat(fd, entry->d_name, 0);
        }
    }
    closedir(dir);
}
} // namespace

void side_sweep(bool (*is_stale)(const char* name))
{
    if (DIR* dir = read_open_folder()) {
        sweep(dir, folder_fd, is_stale);
    }
}

void side_sweep_source_folder(bool (*is_stale)(const char* name))
{
    if (DIR* dir = opendir(folder_of(the_copy.source_path).c_str())) {
        sweep(dir, dirfd(dir), is_stale);
    }
}

// The source is opened here and copied from this descriptor. Non-blocking,
// so that a pipe named like a file cannot stall the copy; it is no regular
// file and is refused.
DWORD side_look_at_source(bool* is_file)
{
    if (the_copy.source >= 0) {
        close(the_copy.source);
    }
    the_copy.source = open(the_copy.source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (the_copy.source < 0 || fstat(the_copy.source, &the_copy.source_stat) != 0) {
        return errno_failure();
    }
    *is_file = S_ISREG(the_copy.source_stat.st_mode);
    if (*is_file) {
        const int flags = fcntl(the_copy.source, F_GETFL);
        if (flags < 0 || fcntl(the_copy.source, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return errno_failure();
        }
    }
    return 0;
}

DWORD side_look_at_destination(destination_facts* facts)
{
    if (fstatat(folder_fd, the_copy.leaf.c_str(), &the_copy.destination_stat, 0) != 0) {
        return errno_failure();
    }
    facts->is_folder = S_ISDIR(the_copy.destination_stat.st_mode);
    facts->read_only = is_read_only(the_copy.destination_stat.st_mode);
    return 0;
}

DWORD side_identify_destination(file_identity* identity, bool* same_as_source)
{
    identity->volume = the_copy.destination_stat.st_dev;
    identity->file = the_copy.destination_stat.st_ino;
    *same_as_source = the_copy.destination_stat.st_dev == the_copy.source_stat.st_dev &&
                      the_copy.destination_stat.st_ino == the_copy.source_stat.st_ino;
    return 0;
}

// A folder that finds names by case, as most host file systems do, holds the
// destination under its own name: told by looking the name up with the case
// of its letters swapped, which finds the same file only where names are
// found without regard to case. There the folder is read: an entry of
// exactly the destination's name, or the entry that is the destination's file
// (found by its number, then checked).
DWORD side_destination_name(char* name, std::size_t room, bool* differs)
{
    std::string swapped = the_copy.leaf;
    for (char& c : swapped) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                 : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    struct stat other_case;
    if (swapped != the_copy.leaf && (fstatat(folder_fd, swapped.c_str(), &other_case, 0) != 0 ||
                                     other_case.st_ino != the_copy.destination_stat.st_ino ||
                                     other_case.st_dev != the_copy.destination_stat.st_dev)) {
        *differs = false;
        std::snprintf(name, room, "%s", the_copy.leaf.c_str());
        return 0;
    }
    DIR* dir = read_open_folder();
    if (dir == nullptr) {
        return errno_failure();
    }
    bool exact = false;
    std::string other;
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        struct stat st;
        if (the_copy.leaf == entry->d_name) {
            exact = true;
        } else if (other.empty() && entry->d_ino == the_copy.destination_stat.st_ino &&
                   fstatat(folder_fd, entry->d_name, &st, 0) == 0 && st.st_ino == the_copy.destination_stat.st_ino &&
                   st.st_dev == the_copy.destination_stat.st_dev) {
            other = entry->d_name;
        }
        errno = 0;
    }
    const int broke_off = errno;
    closedir(dir);
    if (broke_off != 0) {
        return error_from_errno(broke_off);
    }
    *differs = !exact;
    const std::string& found = exact || other.empty() ? the_copy.leaf : other;
    std::snprintf(name, room, "%s", found.c_str());
    return 0;
}

// The contents and the permission bits (copy_mode), from the start of the
// source (a try before may have read part of it). The name is created, never
// opened: anything already there, a link too, makes it fail.
DWORD side_write_temporary(const char* name)
{
    if (folder_fd < 0) {
        return error_from_errno(EBADF);
    }
    if (lseek(the_copy.source, 0, SEEK_SET) != 0) {
        return errno_failure();
    }
    const int fd = openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno_failure();
    }
    bool written = copy_contents(the_copy.source, fd);
    if (written && fchmod(fd, copy_mode(the_copy.source_stat.st_mode)) != 0) {
        written = bits_not_kept(errno);
    }
    if (!written) {
        const DWORD error = errno_failure();
        close(fd);
        unlinkat(folder_fd, name, 0);
        return error;
    }
    std::snprintf(the_copy.temporary, sizeof the_copy.temporary, "%s", name);
    the_copy.temporary_fd = fd;
    return 0;
}

// The copy's identity is taken here, from the descriptor that wrote it, and
// told once the copy is in place: the rename moves that very file, whose
// number goes with it.
DWORD side_flush_temporary()
{
    struct stat st;
    if (fsync(the_copy.temporary_fd) != 0 || fstat(the_copy.temporary_fd, &st) != 0) {
        return errno_failure();
    }
    the_copy.identity.volume = st.st_dev;
    the_copy.identity.file = st.st_ino;
    // Linux lets go of the descriptor even when close is interrupted, and the
    // contents are on stable storage already.
    const int closed = close(the_copy.temporary_fd);
    the_copy.temporary_fd = -1;
    return closed == 0 || errno == EINTR ? 0 : errno_failure();
}

// Linking fails when the destination exists; renaming replaces it. Both
// within the open folder.
DWORD side_put_in_place(bool replace)
{
    const char* leaf = the_copy.leaf.c_str();
    if (replace) {
        return renameat(folder_fd, the_copy.temporary, folder_fd, leaf) == 0 ? 0 : errno_failure();
    }
    if (linkat(folder_fd, the_copy.temporary, folder_fd, leaf, 0) != 0) {
        return errno_failure();
    }
    unlinkat(folder_fd, the_copy.temporary, 0);
    return 0;
}

DWORD side_remove_temporary()
{
    if (the_copy.temporary_fd >= 0) {
        close(the_copy.temporary_fd);
        the_copy.temporary_fd = -1;
    }
    return unlinkat(folder_fd, the_copy.temporary, 0) == 0 ? 0 : errno_failure();
}

DWORD side_identify_copy(file_identity* copy)
{
    *copy = the_copy.identity;
    return 0;
}

// The temporary's descriptor was let go of at its flush.
DWORD side_close_copy()
{
    return 0;
}

DWORD side_flush_folder()
{
    return fsync(folder_fd) == 0 ? 0 : errno_failure();
}

// The destination's name in the open folder; the source's as the flow's
// DeleteFileA removes it (a link itself, not what it points to: unlink never
// follows one, so the name never leads elsewhere).
DWORD side_identify_names(file_identity* destination, file_identity* source, bool* source_there, bool* source_elsewhere)
{
    *source_elsewhere = false;
    struct stat st;
    if (fstatat(folder_fd, the_copy.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno_failure();
    }
    destination->volume = st.st_dev;
    destination->file = st.st_ino;
    *source_there = lstat(the_copy.source_path.c_str(), &st) == 0;
    if (!*source_there) {
        return errno == ENOENT ? 0 : errno_failure();
    }
    source->volume = st.st_dev;
    source->file = st.st_ino;
    return 0;
}

std::string host_join_command_line(int argc, const char* const* argv)
{
    std::string text = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        text += ' ';
        if (argument.empty() || argument.find_first_of(" \t") != std::string::npos) {
            text += '"' + argument + '"';
        } else {
            text += argument;
        }
    }
    return text;
}

void host_set_command_line(const std::string& command_line)
{
    command_line_text = command_line;
}

std::string host_path(const char* win_path)
{
    std::string path = win_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            last_error = error_from_errno(errno);
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::string dir = buffer.data();
    if (has_backslash(dir)) {
        last_error = ERROR_INVALID_NAME;
        return 0;
    }
    std::replace(dir.begin(), dir.end(), '/', '\\');
    if (dir.size() + 1 > nBufferLength) {
        return static_cast<DWORD>(dir.size() + 1);
    }
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName)
{
    if (chdir(host_path(lpPathName).c_str()) != 0) {
        last_error = error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    if (mkdir(host_path(lpPathName).c_str(), 0777) != 0) {
        // As on Windows, whatever the name already stands for.
        last_error = errno == EEXIST ? ERROR_ALREADY_EXISTS : error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR lpFileName, WIN32_FIND_DATAA* lpFindFileData)
{
    const std::string path = host_path(lpFileName);
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        last_error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    auto* search = new search_state{dir, slash == std::string::npos ? path : path.substr(slash + 1), handle};
    if (!advance(search, lpFindFileData)) {
        if (last_error == ERROR_NO_MORE_FILES) {
            last_error = ERROR_FILE_NOT_FOUND;
        }
        end_search(search);
        return INVALID_HANDLE_VALUE;
    }
    return search;
}

BOOL FindNextFileA(HANDLE hFindFile, WIN32_FIND_DATAA* lpFindFileData)
{
    return advance(static_cast<search_state*>(hFindFile), lpFindFileData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE hFindFile)
{
    if (hFindFile == INVALID_HANDLE_VALUE || hFindFile == nullptr) {
        return FALSE;
    }
    end_search(static_cast<search_state*>(hFindFile));
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    const std::string path = host_path(lpFileName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        last_error = errno_failure();
        return FALSE;
    }
    // Windows refuses a folder and a read-only file with access denied.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && is_read_only(st.st_mode))) {
        last_error = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    if (unlink(path.c_str()) != 0) {
        last_error = errno_failure();
        return FALSE;
    }
    return TRUE;
}

LPSTR GetCommandLineA()
{
    return command_line_text.data();
}

// Set by the calls whose failure the installer asks about.
DWORD GetLastError()
{
    return last_error;
}

// The box is a line on standard output. A question takes its answer from
// QUARNEL_ANSWERS, one word per box in turn ("retry"; anything else is
// Cancel), and is Cancel when none is left, as a box that cannot be shown:
// nothing ever waits for a reader.
int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    const std::string line = std::string("[") + lpCaption + "] " + lpText + "\n";
    // A closed or broken standard output changes nothing else.
    write_all(STDOUT_FILENO, line.data(), line.size());
    if ((uType & MB_TYPEMASK) != MB_RETRYCANCEL) {
        return IDOK;
    }
    static std::size_t answered = 0;
    const char* const answers = std::getenv("QUARNEL_ANSWERS");
    const std::string words = answers != nullptr ? answers : "";
    const std::size_t start = words.find_first_not_of(" ,", answered);
    if (start == std::string::npos) {
        answered = words.size();
        return IDCANCEL;
    }
    const std::size_t end = std::min(words.find_first_of(" ,", start), words.size());
    answered = end;
    return words.compare(start, end - start, "retry") == 0 ? IDRETRY : IDCANCEL;
}
