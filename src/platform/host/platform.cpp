// KERNEL32 and USER32 as the installer relies on them, on a POSIX host.
// Path texts use '\' as the separator; a host name holding a backslash cannot
// be written as such a text, so it is never reported or acted on.
#include "host_errors.h"
#include "host_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    std::memset(data, 0, sizeof *data);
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
    std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
    return true;
}

// Reports the next matching entry that still exists.
bool advance(search_state* search, WIN32_FIND_DATAA* data)
{
    errno = 0;
    while (const dirent* entry = readdir(search->handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !has_backslash(name) && name.size() < MAX_PATH &&
            wildcard_match(search->pattern.c_str(), name.c_str()) && fill_find_data(*search, *entry, data)) {
            return true;
        }
        errno = 0;
    }
    // A walk that broke off is not the end of the matches.
    last_error = errno == 0 ? ERROR_NO_MORE_FILES : error_from_errno(errno);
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

// Temporaries are named ".quarnel-<pid>-<n>.partial": never a "*.dcu" name,
// and the pid tells whether the process that writes it is still running.
constexpr char temporary_format[] = "/.quarnel-%ld-%u.partial";

// The pid of a temporary's name, or 0 when the name is not one of ours.
long temporary_owner(const char* name)
{
    long pid = 0;
    unsigned counter = 0;
    int end = 0;
    if (std::sscanf(name, ".quarnel-%ld-%u.partial%n", &pid, &counter, &end) != 2 || end == 0 || name[end] != '\0' ||
        pid <= 0) {
        return 0;
    }
    // Only the exact form written below: no sign, no blanks, no leading zero.
    char written[64];
    std::snprintf(written, sizeof written, temporary_format + 1, pid, counter);
    return std::strcmp(written, name) == 0 ? pid : 0;
}

// Removes the temporaries that processes no longer running left in folder,
// once for each folder a process copies into. A run killed while copying
// leaves its temporary behind and the unit's source in place, so the next
// run that copies the unit clears it. A temporary of a running process (or
// one whose liveness cannot be told) stays; so does anything else.
// The folder swept last in this run of copies.
std::string swept;

void sweep_stale_temporaries(const std::string& folder)
{
    if (folder == swept) {
        return;
    }
    swept = folder;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const long pid = temporary_owner(entry->d_name);
        if (pid == 0 || pid == static_cast<long>(getpid())) {
            continue;
        }
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
    }
    closedir(dir);
}

// Creates a temporary file in the folder open as folder_fd, under a name
// that never matches the installer's pattern; returns its descriptor, or -1,
// and its name (without the folder) in leaf.
int create_temporary(int folder_fd, char (&leaf)[64])
{
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(leaf, sizeof leaf, temporary_format + 1, static_cast<long>(getpid()), counter++);
        const int fd = openat(folder_fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Writes the source's contents and permission bits to a temporary in the
// destination's folder, on stable storage, then renames it into place, so the
// destination appears whole or not at all. The temporary is named relative to
// the folder it is opened as: its name is longer than many a unit's, and a
// path to it could pass PATH_MAX where the destination's own does not.
bool copy_file(int source, const struct stat& source_stat, const std::string& destination, bool fail_if_exists)
{
    const std::string folder = folder_of(destination);
    sweep_stale_temporaries(folder);
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        return false;
    }
    char leaf[64];
    const int fd = create_temporary(folder_fd, leaf);
    if (fd < 0) {
        close(folder_fd);
        return false;
    }
    // Set-id bits stay behind: copied by root, another user's set-id file
    // would become a set-id program of root's.
    bool ok = copy_contents(source, fd) && fchmod(fd, source_stat.st_mode & 0777) == 0 && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok) {
        // Linking fails when the destination exists; renaming replaces it.
        ok = fail_if_exists ? linkat(folder_fd, leaf, AT_FDCWD, destination.c_str(), 0) == 0
                            : renameat(folder_fd, leaf, AT_FDCWD, destination.c_str()) == 0;
    }
    if (!ok || fail_if_exists) {
        unlinkat(folder_fd, leaf, 0);
    }
    ok = ok && fsync(folder_fd) == 0;
    close(folder_fd);
    return ok;
}

} // namespace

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

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    const std::string source_path = host_path(lpExistingFileName);
    const std::string destination = host_path(lpNewFileName);

    // Non-blocking, so that a pipe named like a file cannot stall the copy; it
    // is refused below like anything that is not a regular file.
    const int source = open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) {
        return FALSE;
    }
    struct stat source_stat;
    bool ok = fstat(source, &source_stat) == 0 && S_ISREG(source_stat.st_mode);

    // Copying a file onto itself (a target folder that leads back to the
    // source) would let the delete that follows remove the only copy. A
    // destination that cannot be looked at for another reason than its
    // absence may be either, or read-only: it is not copied over.
    struct stat destination_stat;
    if (ok && stat(destination.c_str(), &destination_stat) == 0) {
        ok = !(destination_stat.st_dev == source_stat.st_dev && destination_stat.st_ino == source_stat.st_ino);
        // Windows does not replace a read-only file.
        ok = ok && !(S_ISREG(destination_stat.st_mode) && is_read_only(destination_stat.st_mode));
    } else if (ok) {
        ok = errno == ENOENT;
    }
    if (ok) {
        const int flags = fcntl(source, F_GETFL);
        ok = flags >= 0 && fcntl(source, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    ok = ok && copy_file(source, source_stat, destination, bFailIfExists != FALSE);
    close(source);
    return ok ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    const std::string path = host_path(lpFileName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return FALSE;
    }
    if (!S_ISLNK(st.st_mode) && is_read_only(st.st_mode)) {
        return FALSE;
    }
    return unlink(path.c_str()) == 0 ? TRUE : FALSE;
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

void start_copy_run()
{
    swept.clear();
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
