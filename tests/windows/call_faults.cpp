// For tests only, never shipped: linked into quarnel-install-callfaults.exe,
// the program with its own objects and this one, which puts a function of
// its own into every entry of the Windows side's system-call table before
// WinMain runs. Each one logs its call and, when asked to, makes that call
// fail as the system would, with the system's last error set; otherwise it
// hands the call to the system.
//
// Environment, read at start:
//   QUARNEL_CALL_LOG   a file (Windows path) that gets one line per call:
//                      NAME<TAB>N<TAB>ok|failed<TAB>ERROR<TAB>made|injected<TAB>PATH...
//                      (N counts the calls of that name from 1; ERROR is the
//                      last error after a failed call, else 0; injected: the
//                      failure is the plan's; paths in UTF-8). A call on a
//                      handle logs the path the handle was opened with
//                      (CreateFileW, FindFirstFileW's pattern), or
//                      "process PID" for OpenProcess's, so that a
//                      temporary's calls can be told from LIB's. Some
//                      calls end with a field "args: ..." that gives their
//                      other arguments: CreateFileW's access, sharing,
//                      disposition and flags, SetFileInformationByHandle's
//                      class and what it sets (a rename's new path is a
//                      path field before it). The
//                      calls that take no path log their arguments in the
//                      paths' place: GetTokenInformation the class asked
//                      for ("class 20") and, for TokenElevation, the answer
//                      ("elevated 1"); SetProcessMitigationPolicy the
//                      policy, the flags of its first DWORD and the size
//                      ("policy 16", "flags 0x1", "size 4").
//   QUARNEL_FAIL       NAME#N=ERROR[,NAME#N=ERROR...]: call N of NAME fails
//                      with ERROR (decimal). Most fail without being made.
//                      WriteFile failing with ERROR_DISK_FULL writes half of
//                      what it was given first, as a write that meets a full
//                      disk does; CloseHandle and FindClose are made, then
//                      report the failure.
//   QUARNEL_CLOCK_STEP MS: reading number N of the clock (GetTickCount64)
//                      gives the system's tick plus N times MS (decimal), so
//                      that every wait seems to take MS longer than it did: a
//                      step as long as the budget for waiting spends it at
//                      the first wait.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "system_calls.h"

namespace
{

system_call_table real; // the system's functions, as the table held them
HANDLE log_file = INVALID_HANDLE_VALUE;

struct planned_failure {
    char name[40];
    unsigned occurrence;
    DWORD error;
};
planned_failure planned[16];
int planned_count;

// The open handles and what each was opened on, for the calls that take a
// handle. Longer paths are cut; the test's are far shorter.
struct open_handle {
    HANDLE handle;
    wchar_t path[1040];
};
open_handle handles[32];

void remember(HANDLE handle, LPCWSTR path)
{
    for (open_handle& h : handles) {
        if (h.handle == nullptr) {
            h.handle = handle;
            const std::size_t room = sizeof h.path / sizeof h.path[0];
            std::size_t i = 0;
            for (; path[i] != L'\0' && i + 1 < room; ++i) {
                h.path[i] = path[i];
            }
            h.path[i] = L'\0';
            return;
        }
    }
}

// The path handle was opened on, or nullptr when it is not known.
LPCWSTR opened_on(HANDLE handle)
{
    for (const open_handle& h : handles) {
        if (h.handle == handle && handle != nullptr) {
            return h.path;
        }
    }
    return nullptr;
}

void forget(HANDLE handle)
{
    for (open_handle& h : handles) {
        if (h.handle == handle) {
            h.handle = nullptr;
        }
    }
}

// Reads NAME#N=ERROR[,...]; ignores what does not parse.
void read_plan(const char* text)
{
    while (*text != '\0' && planned_count < 16) {
        planned_failure& p = planned[planned_count];
        const char* hash = std::strchr(text, '#');
        if (hash == nullptr || static_cast<std::size_t>(hash - text) >= sizeof p.name) {
            return;
        }
        std::memcpy(p.name, text, static_cast<std::size_t>(hash - text));
        p.name[hash - text] = '\0';
        char* end = nullptr;
        p.occurrence = static_cast<unsigned>(std::strtoul(hash + 1, &end, 10));
        if (*end != '=') {
            return;
        }
        p.error = static_cast<DWORD>(std::strtoul(end + 1, &end, 10));
        ++planned_count;
        text = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') {
            return;
        }
    }
}

void write_log(const char* text)
{
    if (log_file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(log_file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    }
}

// One call as it is logged: its name, its number among the calls of that
// name, and the paths it was given.
class call_record
{
  public:
    call_record(const char* name, unsigned* count) : name_(name), occurrence_(++*count) {}

    call_record& path(LPCWSTR path)
    {
        const std::size_t used = std::strlen(paths_);
        if (path != nullptr && used + 2 < sizeof paths_) {
            paths_[used] = '\t';
            const int written = ::WideCharToMultiByte(CP_UTF8, 0, path, -1, paths_ + used + 1,
                                                      static_cast<int>(sizeof paths_ - used - 1), nullptr, nullptr);
            paths_[written > 0 ? used + static_cast<std::size_t>(written) : used] = '\0';
        }
        return *this;
    }

    // The call's other arguments, logged after its paths.
    call_record& args(const char* text)
    {
        const std::size_t used = std::strlen(paths_);
        std::snprintf(paths_ + used, sizeof paths_ - used, "\targs: %s", text);
        return *this;
    }

    // The error this call is to fail with, or 0.
    DWORD planned_error() const
    {
        for (int i = 0; i < planned_count; ++i) {
            if (std::strcmp(planned[i].name, name_) == 0 && planned[i].occurrence == occurrence_) {
                return planned[i].error;
            }
        }
        return 0;
    }

    // Logs the call as failed with error, sets the last error, and returns
    // result, the function's failure value.
    template <typename T> T fail(T result, DWORD error)
    {
        log(false, error, "injected");
        ::SetLastError(error);
        return result;
    }

    // Logs the outcome of a call the system made; the last error stays as the
    // system left it.
    template <typename T> T done(T result, bool ok)
    {
        const DWORD error = ::GetLastError();
        log(ok, ok ? 0 : error, "made");
        ::SetLastError(error);
        return result;
    }

  private:
    void log(bool ok, DWORD error, const char* how)
    {
        char line[sizeof paths_ + 100];
        std::snprintf(line, sizeof line, "%s\t%u\t%s\t%lu\t%s%s\n", name_, occurrence_, ok ? "ok" : "failed",
                      static_cast<unsigned long>(error), how, paths_);
        write_log(line);
    }

    const char* name_;
    unsigned occurrence_;
    char paths_[8192] = ""; // enough for the test's paths; longer ones are cut
};

BOOL WINAPI are_file_apis_ansi()
{
    static unsigned count;
    call_record call("AreFileApisANSI", &count);
    return call.done(real.AreFileApisANSI(), true);
}

BOOL WINAPI close_handle(HANDLE handle)
{
    static unsigned count;
    call_record call("CloseHandle", &count);
    call.path(opened_on(handle));
    forget(handle);
    if (const DWORD error = call.planned_error()) {
        real.CloseHandle(handle);
        return call.fail(FALSE, error);
    }
    const BOOL result = real.CloseHandle(handle);
    return call.done(result, result != FALSE);
}

HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file)
{
    static unsigned count;
    call_record call("CreateFileW", &count);
    char arguments[96];
    std::snprintf(arguments, sizeof arguments, "access=0x%08lx share=0x%lx disposition=%lu flags=0x%08lx",
                  static_cast<unsigned long>(access), static_cast<unsigned long>(share),
                  static_cast<unsigned long>(disposition), static_cast<unsigned long>(flags));
    call.path(name).args(arguments);
    if (const DWORD error = call.planned_error()) {
        return call.fail(INVALID_HANDLE_VALUE, error);
    }
    const HANDLE result = real.CreateFileW(name, access, share, security, disposition, flags, template_file);
    if (result != INVALID_HANDLE_VALUE) {
        remember(result, name);
    }
    return call.done(result, result != INVALID_HANDLE_VALUE);
}

BOOL WINAPI find_close(HANDLE search)
{
    static unsigned count;
    call_record call("FindClose", &count);
    call.path(opened_on(search));
    forget(search);
    if (const DWORD error = call.planned_error()) {
        real.FindClose(search);
        return call.fail(FALSE, error);
    }
    const BOOL result = real.FindClose(search);
    return call.done(result, result != FALSE);
}

HANDLE WINAPI find_first_file(LPCWSTR pattern, LPWIN32_FIND_DATAW found)
{
    static unsigned count;
    call_record call("FindFirstFileW", &count);
    call.path(pattern);
    if (const DWORD error = call.planned_error()) {
        return call.fail(INVALID_HANDLE_VALUE, error);
    }
    const HANDLE result = real.FindFirstFileW(pattern, found);
    if (result != INVALID_HANDLE_VALUE) {
        remember(result, pattern);
        call.path(found->cFileName);
    }
    return call.done(result, result != INVALID_HANDLE_VALUE);
}

BOOL WINAPI find_next_file(HANDLE search, LPWIN32_FIND_DATAW found)
{
    static unsigned count;
    call_record call("FindNextFileW", &count);
    call.path(opened_on(search));
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.FindNextFileW(search, found);
    if (result != FALSE) {
        call.path(found->cFileName);
    }
    return call.done(result, result != FALSE);
}

BOOL WINAPI flush_file_buffers(HANDLE file)
{
    static unsigned count;
    call_record call("FlushFileBuffers", &count);
    call.path(opened_on(file));
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.FlushFileBuffers(file);
    return call.done(result, result != FALSE);
}

DWORD WINAPI get_current_process_id()
{
    static unsigned count;
    call_record call("GetCurrentProcessId", &count);
    return call.done(real.GetCurrentProcessId(), true);
}

BOOL WINAPI get_file_attributes_ex(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID data)
{
    static unsigned count;
    call_record call("GetFileAttributesExW", &count);
    call.path(name);
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.GetFileAttributesExW(name, level, data);
    return call.done(result, result != FALSE);
}

DWORD WINAPI get_file_attributes(LPCWSTR name)
{
    static unsigned count;
    call_record call("GetFileAttributesW", &count);
    call.path(name);
    if (const DWORD error = call.planned_error()) {
        return call.fail(INVALID_FILE_ATTRIBUTES, error);
    }
    const DWORD result = real.GetFileAttributesW(name);
    return call.done(result, result != INVALID_FILE_ATTRIBUTES);
}

BOOL WINAPI get_file_information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information)
{
    static unsigned count;
    call_record call("GetFileInformationByHandle", &count);
    call.path(opened_on(file));
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.GetFileInformationByHandle(file, information);
    return call.done(result, result != FALSE);
}

// Logs the name it tells for FileNameInfo.
BOOL WINAPI get_file_information_ex(HANDLE file, FILE_INFO_BY_HANDLE_CLASS what, LPVOID information, DWORD size)
{
    static unsigned count;
    call_record call("GetFileInformationByHandleEx", &count);
    call.path(opened_on(file));
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.GetFileInformationByHandleEx(file, what, information, size);
    if (result != FALSE && what == FileNameInfo) {
        const auto* name = static_cast<FILE_NAME_INFO*>(information);
        wchar_t told[1040];
        const std::size_t length = name->FileNameLength / sizeof(wchar_t);
        const std::size_t kept = length < 1039 ? length : 1039;
        std::wmemcpy(told, name->FileName, kept);
        told[kept] = L'\0';
        call.path(told);
    }
    return call.done(result, result != FALSE);
}

DWORD WINAPI get_full_path_name(LPCWSTR name, DWORD room, LPWSTR buffer, LPWSTR* file_part)
{
    static unsigned count;
    call_record call("GetFullPathNameW", &count);
    call.path(name);
    if (const DWORD error = call.planned_error()) {
        return call.fail(static_cast<DWORD>(0), error);
    }
    const DWORD result = real.GetFullPathNameW(name, room, buffer, file_part);
    return call.done(result, result != 0);
}

// The token's elevation, as the redirection guard asks for it.
BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                                  PDWORD returned)
{
    static unsigned count;
    call_record call("GetTokenInformation", &count);
    wchar_t text[32];
    std::swprintf(text, sizeof text / sizeof text[0], L"class %d", static_cast<int>(kind));
    call.path(text);
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.GetTokenInformation(token, kind, information, length, returned);
    if (result != FALSE && kind == TokenElevation && length >= sizeof(TOKEN_ELEVATION)) {
        std::swprintf(text, sizeof text / sizeof text[0], L"elevated %lu",
                      static_cast<unsigned long>(static_cast<TOKEN_ELEVATION*>(information)->TokenIsElevated));
        call.path(text);
    }
    return call.done(result, result != FALSE);
}

// Only read after a call that failed: neither logged nor failed.
DWORD WINAPI get_last_error()
{
    return real.GetLastError();
}

// The clock and the last error are read and set as the system does: neither
// logged nor failed. The clock runs ahead by the step at each reading.
unsigned long long clock_step;

ULONGLONG WINAPI get_tick_count()
{
    static unsigned long long readings;
    return real.GetTickCount64() + clock_step * ++readings;
}

void WINAPI set_last_error(DWORD error)
{
    real.SetLastError(error);
}

// A wait is logged with its length; it cannot fail.
void WINAPI sleep(DWORD milliseconds)
{
    static unsigned count;
    call_record call("Sleep", &count);
    real.Sleep(milliseconds);
    wchar_t length[16];
    std::swprintf(length, sizeof length / sizeof length[0], L"%lu", static_cast<unsigned long>(milliseconds));
    call.path(length).done(0, true);
}

int WINAPI multi_byte_to_wide_char(UINT code_page, DWORD flags, LPCCH text, int length, LPWSTR wide, int room)
{
    static unsigned count;
    call_record call("MultiByteToWideChar", &count);
    if (const DWORD error = call.planned_error()) {
        return call.fail(0, error);
    }
    const int result = real.MultiByteToWideChar(code_page, flags, text, length, wide, room);
    if (result != 0 && wide != nullptr && length == -1) {
        call.path(wide);
    }
    return call.done(result, result != 0);
}

// ntdll's queries on a handle, logged with the path it was opened with and
// the class asked for. A planned failure returns STATUS_UNSUCCESSFUL with the
// planned error as the last error, as the table's entry sets it for a
// failure.
template <typename Query> NTSTATUS logged_query(const char* name, unsigned* count, HANDLE handle, int what, Query query)
{
    call_record call(name, count);
    call.path(opened_on(handle));
    char arguments[32];
    std::snprintf(arguments, sizeof arguments, "class=%d", what);
    call.args(arguments);
    if (const DWORD error = call.planned_error()) {
        return call.fail(static_cast<NTSTATUS>(0xC0000001L), error);
    }
    const NTSTATUS result = query();
    return call.done(result, result >= 0);
}

NTSTATUS NTAPI query_information_file(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG size,
                                      FILE_INFORMATION_CLASS what)
{
    static unsigned count;
    return logged_query("NtQueryInformationFile", &count, file, static_cast<int>(what),
                        [&] { return real.NtQueryInformationFile(file, io, information, size, what); });
}

NTSTATUS NTAPI query_object(HANDLE object, OBJECT_INFORMATION_CLASS what, PVOID information, ULONG size,
                            PULONG returned)
{
    static unsigned count;
    return logged_query("NtQueryObject", &count, object, static_cast<int>(what),
                        [&] { return real.NtQueryObject(object, what, information, size, returned); });
}

HANDLE WINAPI open_process(DWORD access, BOOL inherit, DWORD pid)
{
    static unsigned count;
    call_record call("OpenProcess", &count);
    wchar_t label[24];
    std::swprintf(label, sizeof label / sizeof label[0], L"process %lu", static_cast<unsigned long>(pid));
    call.path(label);
    if (const DWORD error = call.planned_error()) {
        return call.fail(static_cast<HANDLE>(nullptr), error);
    }
    const HANDLE result = real.OpenProcess(access, inherit, pid);
    if (result != nullptr) {
        remember(result, label);
    }
    return call.done(result, result != nullptr);
}

BOOL WINAPI set_process_mitigation_policy(PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T length)
{
    static unsigned count;
    call_record call("SetProcessMitigationPolicy", &count);
    wchar_t text[32];
    std::swprintf(text, sizeof text / sizeof text[0], L"policy %d", static_cast<int>(policy));
    call.path(text);
    if (buffer != nullptr && length >= sizeof(DWORD)) {
        DWORD flags = 0;
        std::memcpy(&flags, buffer, sizeof flags);
        std::swprintf(text, sizeof text / sizeof text[0], L"flags 0x%lx", static_cast<unsigned long>(flags));
        call.path(text);
    }
    std::swprintf(text, sizeof text / sizeof text[0], L"size %lu", static_cast<unsigned long>(length));
    call.path(text);
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.SetProcessMitigationPolicy(policy, buffer, length);
    return call.done(result, result != FALSE);
}

BOOL WINAPI process_prng(PBYTE buffer, SIZE_T length)
{
    static unsigned count;
    call_record call("ProcessPrng", &count);
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.ProcessPrng(buffer, length);
    return call.done(result, result != FALSE);
}

BOOL WINAPI read_file(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped)
{
    static unsigned count;
    call_record call("ReadFile", &count);
    call.path(opened_on(file));
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.ReadFile(file, buffer, size, got, overlapped);
    return call.done(result, result != FALSE);
}

BOOL WINAPI set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS what, LPVOID information, DWORD size)
{
    static unsigned count;
    call_record call("SetFileInformationByHandle", &count);
    call.path(opened_on(file));
    char arguments[96] = "class=other";
    if (what == FileRenameInfo) {
        const auto* rename = static_cast<const FILE_RENAME_INFO*>(information);
        call.path(rename->FileName);
        std::snprintf(arguments, sizeof arguments, "class=FileRenameInfo replace=%d", rename->ReplaceIfExists ? 1 : 0);
    } else if (what == FileBasicInfo) {
        const auto* basic = static_cast<const FILE_BASIC_INFO*>(information);
        std::snprintf(arguments, sizeof arguments, "class=FileBasicInfo attributes=0x%lx",
                      static_cast<unsigned long>(basic->FileAttributes));
    } else if (what == FileDispositionInfo) {
        std::snprintf(arguments, sizeof arguments, "class=FileDispositionInfo delete=%d",
                      static_cast<const FILE_DISPOSITION_INFO*>(information)->DeleteFile ? 1 : 0);
    }
    call.args(arguments);
    if (const DWORD error = call.planned_error()) {
        return call.fail(FALSE, error);
    }
    const BOOL result = real.SetFileInformationByHandle(file, what, information, size);
    return call.done(result, result != FALSE);
}

DWORD WINAPI wait_for_single_object(HANDLE handle, DWORD milliseconds)
{
    static unsigned count;
    call_record call("WaitForSingleObject", &count);
    call.path(opened_on(handle));
    if (const DWORD error = call.planned_error()) {
        return call.fail(WAIT_FAILED, error);
    }
    const DWORD result = real.WaitForSingleObject(handle, milliseconds);
    return call.done(result, result != WAIT_FAILED);
}

// A write that meets a full disk writes part of what it was given first.
BOOL WINAPI write_file(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    static unsigned count;
    call_record call("WriteFile", &count);
    call.path(opened_on(file));
    if (const DWORD error = call.planned_error()) {
        if (error == ERROR_DISK_FULL && size > 1) {
            DWORD part = 0;
            real.WriteFile(file, buffer, size / 2, &part, nullptr);
        }
        return call.fail(FALSE, error);
    }
    const BOOL result = real.WriteFile(file, buffer, size, written, overlapped);
    return call.done(result, result != FALSE);
}

// Before WinMain, and before the program's own constructors (which may call
// through the table: the redirection guard): the plan, the log and the
// clock's step are read from the environment, and every entry of the table is swapped for its
// stand-in above.
struct swap_entries {
    swap_entries()
    {
        char value[2048];
        const DWORD length = ::GetEnvironmentVariableA("QUARNEL_CALL_LOG", value, sizeof value);
        if (length > 0 && length < sizeof value) {
            log_file = ::CreateFileA(value, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        const DWORD plan_length = ::GetEnvironmentVariableA("QUARNEL_FAIL", value, sizeof value);
        if (plan_length > 0 && plan_length < sizeof value) {
            read_plan(value);
        }
        const DWORD step_length = ::GetEnvironmentVariableA("QUARNEL_CLOCK_STEP", value, sizeof value);
        if (step_length > 0 && step_length < sizeof value) {
            clock_step = std::strtoull(value, nullptr, 10);
        }

        real = system_calls;
        system_calls = {
            are_file_apis_ansi,
            close_handle,
            create_file,
            find_close,
            find_first_file,
            find_next_file,
            flush_file_buffers,
            get_current_process_id,
            get_file_attributes_ex,
            get_file_attributes,
            get_file_information,
            get_file_information_ex,
            get_full_path_name,
            get_last_error,
            get_tick_count,
            get_token_information,
            multi_byte_to_wide_char,
            query_information_file,
            query_object,
            open_process,
            process_prng,
            read_file,
            set_file_information,
            set_last_error,
            set_process_mitigation_policy,
            sleep,
            wait_for_single_object,
            write_file,
        };
    }
} swapped __attribute__((init_priority(101)));

} // namespace
