/*
 * Carries out the Win32 and installer calls declared in the platform header against in-memory
 * state kept in this file, and gives tests the controls declared in fake_platform.h. Every faked
 * call first goes through begin, which logs it, counts it, runs any hook and decides whether an
 * injected failure applies. Paths are resolved against cwd_text and their separators folded, so
 * one file has one key in entries. The state lives for the whole test program, so each test starts
 * with reset; one directory search at a time is kept in the_search.
 */
#include "fake_platform.h"

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "wildcard.h"

namespace fake
{
namespace
{

// The names matching a FindFirstFileA pattern, taken at that call, and the index of the next one
// to hand out. Its address is the search handle.
struct search_state {
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Keyed by the resolved full path, so "C:\w\\a" and "C:\w\a" are one entry.
std::map<std::string, entry> entries;
std::string cwd_text;
std::vector<std::string> call_log;
std::map<std::string, int> call_counts;
// Per function name, pairs of (occurrence from 1, error). logged_failures below is keyed by the
// whole logged text instead.
std::map<std::string, std::vector<std::pair<int, DWORD>>> failures;
std::map<std::string, int> logged_counts;
std::map<std::string, std::vector<std::pair<int, DWORD>>> logged_failures;
std::map<std::string, std::function<void()>> hooks;
std::vector<std::string> writes;
std::vector<shown_message> shown;
std::vector<int> box_answers;
std::size_t next_answer = 0;
std::string command_line_text;
search_state the_search;
bool search_open = false;
// Set only by begin, fail_with and the search calls; a success leaves it as it was.
DWORD last_error = 0;
int retries_allowed = 0;
std::string twin_name;
bool windows_folder_answer = false;

// Collapses runs of backslashes to one and drops a trailing one, except in a three-byte root:
// "C:\\w\" gives "C:\w", while "C:\" stays.
std::string fold_separators(const std::string& path)
{
    std::string folded;
    for (char c : path) {
        if (c == '\\' && !folded.empty() && folded.back() == '\\') {
            continue;
        }
        folded += c;
    }
    if (folded.size() > 3 && folded.back() == '\\') {
        folded.pop_back();
    }
    return folded;
}

std::string resolve(const std::string& path)
{
    // A drive letter with a colon or a leading backslash counts as absolute. Any other path is
    // joined to the current folder: "a.dcu" under "C:\w" gives "C:\w\a.dcu".
    const bool absolute = (path.size() >= 2 && path[1] == ':') || (!path.empty() && path[0] == '\\');
    return fold_separators(absolute ? path : cwd_text + "\\" + path);
}

// A backslash at index 2 means the path sits directly under the drive root, so the root keeps its
// backslash: "C:\w" gives "C:\". "C:\" is its own parent, and a path with no backslash gives "".
std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('\\');
    if (slash == std::string::npos) {
        return "";
    }
    return slash == 2 ? path.substr(0, 3) : path.substr(0, slash);
}

std::string leaf_of(const std::string& path)
{
    // With no backslash, rfind gives npos and npos + 1 wraps to 0, so the whole text is the leaf.
    return path.substr(path.rfind('\\') + 1);
}

bool is_dir(const std::string& path)
{
    const auto found = entries.find(path);
    return found != entries.end() && found->second.is_dir;
}

// Logs the call and tells whether it is to fail, leaving the failure's error
// for GetLastError; runs its hook first.
bool begin(const std::string& function, const std::string& arguments)
{
    // Both counters grow before any failure is chosen, so a failed call still uses up its
    // occurrence. The hook runs even for a call about to fail. A failure set for the exact logged
    // text wins over one set for the function's name.
    const std::string logged = function + "(" + arguments + ")";
    call_log.push_back(logged);
    const int occurrence = ++call_counts[function];
    const int logged_occurrence = ++logged_counts[logged];
    const auto hook = hooks.find(function);
    if (hook != hooks.end()) {
        hook->second();
    }
    const auto failing_logged = logged_failures.find(logged);
    if (failing_logged != logged_failures.end()) {
        for (const auto& [n, error] : failing_logged->second) {
            if (n == logged_occurrence) {
                last_error = error;
                return true;
            }
        }
    }
    const auto failing = failures.find(function);
    if (failing == failures.end()) {
        return false;
    }
    for (const auto& [n, error] : failing->second) {
        if (n == occurrence) {
            last_error = error;
            return true;
        }
    }
    return false;
}

// Fails a call the way the system would, with error for GetLastError.
BOOL fail_with(DWORD error)
{
    last_error = error;
    return FALSE;
}

// The name as wine writes it: whole with its zero when it fits, else the
// whole UTF-8 characters that fit the record, with no zero, the rest of the
// record left as the caller had it.
void fill(const std::string& name, WIN32_FIND_DATAA* data)
{
    // Only the fields before cFileName and the short name are cleared; cFileName beyond what is
    // copied keeps the caller's bytes.
    std::memset(data, 0, offsetof(WIN32_FIND_DATAA, cFileName));
    std::memset(data->cAlternateFileName, 0, sizeof data->cAlternateFileName);
    const entry& found = entries.at(resolve(name));
    DWORD attributes = found.is_dir ? FILE_ATTRIBUTE_DIRECTORY : 0;
    attributes |= found.read_only ? FILE_ATTRIBUTE_READONLY : 0;
    // FILE_ATTRIBUTE_NORMAL is given only when neither the folder nor the read-only bit applies.
    data->dwFileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (name.size() < sizeof data->cFileName) {
        std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
        return;
    }
    // Steps back from the record's size while that byte is a UTF-8 continuation byte, so the copy
    // ends before a split character. With a two-byte character starting one byte before the end of
    // the record, it is dropped whole. name[cut] is in range because the name is at least as long
    // as the record here.
    std::size_t cut = sizeof data->cFileName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    std::memcpy(data->cFileName, name.data(), cut);
}

bool advance(WIN32_FIND_DATAA* data)
{
    // Names whose entries were removed after the search began are skipped, so a file deleted
    // during enumeration is not reported.
    while (the_search.next < the_search.names.size()) {
        const std::string& name = the_search.names[the_search.next++];
        if (entries.count(resolve(name)) != 0) {
            fill(name, data);
            return true;
        }
    }
    last_error = ERROR_NO_MORE_FILES;
    return false;
}

} // namespace

// command_line_text and last_error are not cleared; a test may set the command line once and reset
// between cases.
void reset(const std::string& cwd)
{
    entries.clear();
    call_log.clear();
    call_counts.clear();
    failures.clear();
    logged_counts.clear();
    logged_failures.clear();
    hooks.clear();
    writes.clear();
    shown.clear();
    box_answers.clear();
    next_answer = 0;
    search_open = false;
    retries_allowed = 0;
    twin_name.clear();
    windows_folder_answer = false;
    cwd_text = fold_separators(cwd);
    // Marks the folder and each parent as a directory. The stop at three bytes is needed because
    // parent_of returns the root itself.
    for (std::string dir = cwd_text; !dir.empty(); dir = parent_of(dir)) {
        entries[dir].is_dir = true;
        if (dir.size() <= 3) {
            break;
        }
    }
}

void add_dir(const std::string& path)
{
    entries[resolve(path)].is_dir = true;
}

void add_file(const std::string& path, const std::string& contents, bool read_only)
{
    entry& added = entries[resolve(path)];
    added.contents = contents;
    added.read_only = read_only;
}

void remove(const std::string& path)
{
    entries.erase(resolve(path));
}

const std::map<std::string, entry>& tree()
{
    return entries;
}

bool exists(const std::string& path)
{
    return entries.count(resolve(path)) != 0;
}

std::string current_directory()
{
    return cwd_text;
}

const std::vector<std::string>& calls()
{
    return call_log;
}

std::vector<std::string> call_names()
{
    std::vector<std::string> names;
    for (const std::string& line : call_log) {
        names.push_back(line.substr(0, line.find('(')));
    }
    return names;
}

void fail_call(const std::string& function, int occurrence, std::uint32_t error)
{
    failures[function].push_back({occurrence, error});
}

void fail_logged_call(const std::string& call, int occurrence, std::uint32_t error)
{
    logged_failures[call].push_back({occurrence, error});
}

void set_case_twin_name(const std::string& name)
{
    twin_name = name;
}

void allow_retries(int count)
{
    retries_allowed = count;
}

void on_call(const std::string& function, std::function<void()> hook)
{
    hooks[function] = std::move(hook);
}

const std::vector<std::string>& written_paths()
{
    return writes;
}

void answer_in_windows_folder(bool inside)
{
    windows_folder_answer = inside;
}

void set_command_line(const std::string& command_line)
{
    command_line_text = command_line;
}

const std::vector<shown_message>& messages()
{
    return shown;
}

// Starts again from the first answer.
void answer_boxes(const std::vector<int>& answers)
{
    box_answers = answers;
    next_answer = 0;
}

} // namespace fake

using namespace fake;

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    if (begin("GetCurrentDirectoryA", std::to_string(nBufferLength))) {
        return 0;
    }
    // As Win32 does: with cwd "C:\work" (7 bytes), a buffer of 7 gets the needed size 8 and no
    // copy, while a buffer of 8 gets the text and 7.
    if (cwd_text.size() + 1 > nBufferLength) {
        return static_cast<DWORD>(cwd_text.size() + 1);
    }
    std::memcpy(lpBuffer, cwd_text.c_str(), cwd_text.size() + 1);
    return static_cast<DWORD>(cwd_text.size());
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName)
{
    if (begin("SetCurrentDirectoryA", lpPathName)) {
        return FALSE;
    }
    const std::string path = resolve(lpPathName);
    if (!is_dir(path)) {
        return fail_with(ERROR_PATH_NOT_FOUND);
    }
    cwd_text = path;
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    if (begin("CreateDirectoryA", lpPathName)) {
        return FALSE;
    }
    const std::string path = resolve(lpPathName);
    // Any existing entry, file or folder, is ERROR_ALREADY_EXISTS before the parent is checked.
    if (entries.count(path) != 0) {
        return fail_with(ERROR_ALREADY_EXISTS);
    }
    if (!is_dir(parent_of(path))) {
        return fail_with(ERROR_PATH_NOT_FOUND);
    }
    entries[path].is_dir = true;
    writes.push_back(path);
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR lpFileName, WIN32_FIND_DATAA* lpFindFileData)
{
    if (begin("FindFirstFileA", lpFileName)) {
        return INVALID_HANDLE_VALUE;
    }
    // A new search replaces the last one. The pattern is matched against the leaf of each entry
    // directly in the current folder, in the map's sorted path order.
    the_search = search_state{};
    for (const auto& [path, found] : entries) {
        if (parent_of(path) == cwd_text && path != cwd_text && wildcard_match(lpFileName, leaf_of(path).c_str())) {
            the_search.names.push_back(leaf_of(path));
        }
    }
    if (!advance(lpFindFileData)) {
        // When nothing matches, this overrides the ERROR_NO_MORE_FILES that advance left.
        last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    search_open = true;
    return &the_search;
}

BOOL FindNextFileA(HANDLE hFindFile, WIN32_FIND_DATAA* lpFindFileData)
{
    if (begin("FindNextFileA", "")) {
        return FALSE;
    }
    // Only the handle of the latest, still open search is accepted.
    if (hFindFile != &the_search || !search_open) {
        return fail_with(ERROR_ACCESS_DENIED);
    }
    return advance(lpFindFileData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE hFindFile)
{
    // An injected failure still closes the search. A wrong or closed handle returns FALSE without
    // setting an error.
    const bool fail = begin("FindClose", "");
    if (hFindFile != &the_search || !search_open) {
        return FALSE;
    }
    search_open = false;
    return fail ? FALSE : TRUE;
}

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    if (begin("copy_file_durably", std::string(lpExistingFileName) + ", " + lpNewFileName)) {
        return FALSE;
    }
    // Checks in order: a missing source, then a missing destination folder, then a folder source
    // or a copy onto itself, then a destination that is a folder, read-only, or present when
    // bFailIfExists is set. The whole entry is copied, its read-only flag included.
    const std::string from = resolve(lpExistingFileName);
    const std::string to = resolve(lpNewFileName);
    const auto source = entries.find(from);
    if (source == entries.end()) {
        return fail_with(ERROR_FILE_NOT_FOUND);
    }
    if (!is_dir(parent_of(to))) {
        return fail_with(ERROR_PATH_NOT_FOUND);
    }
    if (source->second.is_dir || from == to) {
        return fail_with(ERROR_ACCESS_DENIED);
    }
    const auto existing = entries.find(to);
    if (existing != entries.end() && (existing->second.is_dir || existing->second.read_only || bFailIfExists)) {
        return fail_with(ERROR_ACCESS_DENIED);
    }
    entries[to] = source->second;
    writes.push_back(to);
    return TRUE;
}

// The copy stands in LIB unless the destination has gone or is the source.
BOOL copy_still_in_place(LPCSTR lpExistingFileName, LPCSTR lpNewFileName)
{
    if (begin("copy_still_in_place", std::string(lpExistingFileName) + ", " + lpNewFileName)) {
        return FALSE;
    }
    const std::string from = resolve(lpExistingFileName);
    const std::string to = resolve(lpNewFileName);
    // Only presence and distinct paths are checked, not contents.
    return entries.count(to) != 0 && from != to ? TRUE : fail_with(error_copy_not_in_place);
}

const char* case_twin_name()
{
    return twin_name.c_str();
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (begin("DeleteFileA", lpFileName)) {
        return FALSE;
    }
    const std::string path = resolve(lpFileName);
    const auto found = entries.find(path);
    if (found == entries.end()) {
        return fail_with(ERROR_FILE_NOT_FOUND);
    }
    if (found->second.is_dir || found->second.read_only) {
        return fail_with(ERROR_ACCESS_DENIED);
    }
    entries.erase(found);
    writes.push_back(path);
    return TRUE;
}

// An answer, not a call that fails: the side answers false when it cannot
// tell.
bool in_windows_folder(LPCSTR folder)
{
    // The injected-failure result is ignored, so a failure set here only logs the call and the
    // answer stays windows_folder_answer.
    begin("in_windows_folder", folder);
    return windows_folder_answer;
}

void start_retry_budget()
{
    begin("start_retry_budget", "");
}

bool wait_before_retry(DWORD error, DWORD attributes, int tries)
{
    // An injected failure answers false without using up an allowed retry.
    const bool fail = begin("wait_before_retry",
                            std::to_string(error) + ", " + std::to_string(attributes) + ", " + std::to_string(tries));
    if (fail || retries_allowed == 0) {
        return false;
    }
    --retries_allowed;
    return true;
}

DWORD GetLastError()
{
    return last_error;
}

LPSTR GetCommandLineA()
{
    // The pointer refers into command_line_text and changes when set_command_line replaces it.
    begin("GetCommandLineA", "");
    return command_line_text.data();
}

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    // The box is recorded even when the call is made to fail, and it then returns 0.
    const bool fail = begin("MessageBoxA", std::string(lpCaption) + ", " + lpText + ", " + std::to_string(uType));
    shown.push_back({lpCaption, lpText, uType});
    if (fail) {
        return 0;
    }
    // MB_TYPEMASK keeps only the button group, so icon bits such as MB_ICONWARNING still count as
    // Retry/Cancel. Once the queued answers run out, such a box gets IDCANCEL.
    if ((uType & MB_TYPEMASK) != MB_RETRYCANCEL) {
        return IDOK;
    }
    return next_answer < box_answers.size() ? box_answers[next_answer++] : IDCANCEL;
}
