// What both sides of the platform layer decide about the durable copy and
// about trying a failed step again: the temporary's name, when a folder is
// swept, which destinations are refused, the loop over names in use, which
// failures may pass and how long to wait for them. Each side only carries the
// steps out with its system's calls (durable_copy_side.h).
#include <cstddef>
#include <cstring>

#include "platform/decimal.h"
#include "platform/durable_copy_side.h"
#include "platform/platform.h"

namespace
{

// Temporaries are named ".quarnel-<pid>-<n>.partial": never a "*.dcu" name,
// and the pid tells whether the process that wrote one is still running.
const char temporary_prefix[] = ".quarnel-";
const char temporary_suffix[] = ".partial";
// The prefix, two numbers of up to ten digits, the dash, the suffix.
constexpr std::size_t temporary_name_size = sizeof temporary_prefix + 10 + 1 + 10 + sizeof temporary_suffix;

char* put_text(char* at, const char* text)
{
    const std::size_t length = std::strlen(text);
    std::memcpy(at, text, length + 1);
    return at + length;
}

void name_temporary(char (&name)[temporary_name_size], DWORD pid, DWORD count)
{
    char* at = put_text(name, temporary_prefix);
    at = put_decimal(at, pid);
    at = put_text(at, "-");
    at = put_decimal(at, count);
    put_text(at, temporary_suffix);
}

// Reads a number as put_decimal writes it (no sign, no leading zero, one that
// fits a DWORD); returns the character after it, or nullptr.
const char* read_number(const char* text, DWORD* value)
{
    unsigned long long number = 0;
    int digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9' && digits < 11) {
        number = number * 10 + static_cast<unsigned>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits > 10 || number > 0xffffffffull || (text[0] == '0' && digits > 1)) {
        return nullptr;
    }
    *value = static_cast<DWORD>(number);
    return text + digits;
}

// The pid of a temporary's name, or 0 when the name is not exactly one that
// name_temporary writes (no process of ours has the number 0).
DWORD temporary_owner(const char* name)
{
    if (std::strncmp(name, temporary_prefix, sizeof temporary_prefix - 1) != 0) {
        return 0;
    }
    DWORD pid = 0;
    DWORD count = 0;
    const char* rest = read_number(name + sizeof temporary_prefix - 1, &pid);
    if (rest == nullptr || *rest != '-') {
        return 0;
    }
    rest = read_number(rest + 1, &count);
    return rest != nullptr && std::strcmp(rest, temporary_suffix) == 0 ? pid : 0;
}

// A temporary of ours never outlives the copy that made it unless its
// removal failed, and the sweep runs between copies: one with our own number
// is a leftover, of ours or of an ended process that had the number. Those of
// running processes stay, and so does anything else.
bool is_stale_temporary(const char* name)
{
    const DWORD owner = temporary_owner(name);
    return owner != 0 && (owner == side_process_id() || side_process_has_ended(owner));
}

// The sweep runs before a copy into another folder than the one swept last,
// and again before the first copy of each pass of the move (see
// start_retry_budget). Per folder rather than once per process, so that
// whatever folder a caller copies into is cleared of what killed runs left
// there; once more per pass, so that a pass run again (Retry) clears what
// runs killed meanwhile left; not at every copy, which would read the whole
// folder once per unit. Only the last folder is remembered: the flow copies
// into one. The folder is the destination's text up to its last separator,
// as the caller wrote it; one too long to remember is swept at every copy.
char swept_folder[1024];
bool folder_swept;

void sweep_once(LPCSTR destination)
{
    std::size_t length = 0;
    for (std::size_t i = 0; destination[i] != '\0'; ++i) {
        if (destination[i] == '\\' || destination[i] == '/') {
            length = i + 1;
        }
    }
    if (folder_swept && std::strlen(swept_folder) == length && std::memcmp(swept_folder, destination, length) == 0) {
        return;
    }
    folder_swept = length < sizeof swept_folder;
    if (folder_swept) {
        std::memcpy(swept_folder, destination, length);
        swept_folder[length] = '\0';
    }
    side_sweep(is_stale_temporary);
}

// Trying again. Another process that holds a file for a moment (a virus
// scanner, the search indexer, a backup or sync client) makes a step fail
// with a sharing or lock violation; a rename over, or a removal of, a file
// held open fails with access denied on Windows, which counts only where our
// own checks have ruled out a read-only file. On the host EINTR and EBUSY are
// such failures. Every other failure is for good and is not tried again.
//
// The waits grow from 10 ms to at most 500 ms, so a file let go is taken
// within half a second. All the waits of one pass of the move come out of one
// budget of 5 s: a file held for good costs that much at most, however many
// files are held.
constexpr DWORD retry_budget = 5000;
constexpr DWORD first_wait = 10;
constexpr DWORD longest_wait = 500;
DWORD budget_left = retry_budget;

enum class step {
    look,         // at the source or the destination
    write,        // the temporary
    flush,        // the temporary, or the folder
    put_in_place, // the rename over the destination
    removal,      // of a temporary, or of a source after its copy
};

bool may_pass(step at, DWORD error, bool read_only)
{
    switch (side_error_kind(error)) {
    case error_kind::interrupted:
    case error_kind::in_use:
        return true;
    case error_kind::denied:
        return (at == step::put_in_place || at == step::removal) && !read_only;
    default:
        return false;
    }
}

// Waits before try number tries + 1 of a step that failed with error; false,
// at once, when the failure is for good or the budget is spent.
bool wait_for_retry(step at, DWORD error, bool read_only, int tries)
{
    if (!may_pass(at, error, read_only) || budget_left == 0) {
        return false;
    }
    DWORD wait = longest_wait;
    if (tries < 7) {
        wait = first_wait << (tries > 1 ? tries - 1 : 0);
        wait = wait < longest_wait ? wait : longest_wait;
    }
    wait = wait < budget_left ? wait : budget_left;
    const unsigned long long start = side_milliseconds();
    side_sleep(wait);
    // The time the wait took, and at least the time asked for, so the budget
    // runs out even where the clock is coarse.
    const unsigned long long took = side_milliseconds() - start;
    const DWORD spent = took > wait ? (took < budget_left ? static_cast<DWORD>(took) : budget_left) : wait;
    budget_left -= spent;
    return true;
}

// Carries a step out, and again after each wait while its failure may pass;
// 0, or the error of its last try. A rename tried again that no longer finds
// its temporary reports the refusal that came first: a volume may drop the
// temporary as it refuses the new name (fusefat, a name it cannot hold, gives
// EPERM, which wine reports as access denied), and what failed is the rename.
template <typename Step> DWORD with_retries(step at, Step carry_out)
{
    DWORD first = 0;
    for (int tries = 1;; ++tries) {
        const DWORD error = carry_out();
        if (tries > 1 && at == step::put_in_place && side_error_kind(error) == error_kind::not_found) {
            return first;
        }
        if (tries == 1) {
            first = error;
        }
        if (error == 0 || !wait_for_retry(at, error, false, tries)) {
            return error;
        }
    }
}

// Writes the copy under a fresh temporary name. A name in use (left by an
// ended process that had our number, or by a removal of ours that failed) is
// passed over for the next; a copy that failed in a way that may pass is
// tried again under the next name.
DWORD write_temporary()
{
    static DWORD count;
    int tries = 1;
    DWORD error = ERROR_FILE_EXISTS;
    for (int names = 0; names < 100; ++names) {
        char name[temporary_name_size];
        name_temporary(name, side_process_id(), count++);
        error = side_write_temporary(name);
        if (error == 0) {
            return 0;
        }
        if (side_error_kind(error) != error_kind::exists && !wait_for_retry(step::write, error, false, tries++)) {
            return error;
        }
    }
    return error;
}

DWORD copy(LPCSTR source, LPCSTR destination, bool fail_if_exists)
{
    DWORD error = side_take_paths(source, destination);
    if (error != 0) {
        return error;
    }
    sweep_once(destination);

    bool is_file = false;
    error = with_retries(step::look, [&is_file] { return side_look_at_source(&is_file); });
    if (error != 0) {
        return error;
    }
    if (!is_file) {
        return ERROR_ACCESS_DENIED;
    }
    // A destination is refused when it exists and must not, when it is a
    // folder, when it is read-only (which Windows does not replace, and wine
    // as root or the host as root would), and when it is the source itself
    // (a target folder leading back to the working folder, a link), whose
    // copy would then be deleted with the source. One that cannot be looked
    // at, other than for its absence, may be either: it is refused too.
    destination_facts existing;
    error = with_retries(step::look, [&existing] { return side_look_at_destination(&existing); });
    if (error != 0 && side_error_kind(error) != error_kind::not_found) {
        return error;
    }
    if (error == 0) {
        if (fail_if_exists) {
            return ERROR_FILE_EXISTS;
        }
        if (existing.is_folder || existing.read_only) {
            return ERROR_ACCESS_DENIED;
        }
        bool same = true;
        error = with_retries(step::look, [&same] { return side_is_same_file(&same); });
        if (error != 0) {
            return error;
        }
        if (same) {
            return ERROR_ACCESS_DENIED;
        }
    }

    error = write_temporary();
    if (error != 0) {
        return error;
    }
    error = with_retries(step::flush, side_flush_temporary);
    if (error == 0) {
        error = with_retries(step::put_in_place, [fail_if_exists] { return side_put_in_place(!fail_if_exists); });
    }
    if (error != 0) {
        // A temporary the removal cannot clear goes with a later sweep.
        with_retries(step::removal, side_remove_temporary);
        return error;
    }
    return with_retries(step::flush, side_flush_folder);
}

} // namespace

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    const DWORD error = copy(lpExistingFileName, lpNewFileName, bFailIfExists != FALSE);
    side_end_copy();
    if (error != 0) {
        side_set_last_error(error);
        return FALSE;
    }
    return TRUE;
}

void start_retry_budget()
{
    budget_left = retry_budget;
    folder_swept = false;
}

bool wait_before_retry(DWORD error, DWORD attributes, int tries)
{
    return wait_for_retry(step::removal, error, (attributes & FILE_ATTRIBUTE_READONLY) != 0, tries);
}
