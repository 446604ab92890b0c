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

// Temporaries are named ".quarnel-<pid>-<n>-<r>.partial": never a "*.dcu"
// name; the pid tells whether the process that wrote one is still running,
// and <r>, 16 hexadecimal digits from the system's random source, fresh for
// every name, keeps anyone else from knowing a name before it is made (and so
// from putting something there first for the copy to write through).
const char temporary_prefix[] = ".quarnel-";
const char temporary_suffix[] = ".partial";
constexpr std::size_t random_digits = 16;
// The prefix, two numbers of up to ten digits and the random part, each after
// a dash, the suffix.
constexpr std::size_t temporary_name_size =
    sizeof temporary_prefix + 10 + 1 + 10 + 1 + random_digits + sizeof temporary_suffix;

char* put_text(char* at, const char* text)
{
    const std::size_t length = std::strlen(text);
    std::memcpy(at, text, length + 1);
    return at + length;
}

const char hex_digits[] = "0123456789abcdef";

void name_temporary(char (&name)[temporary_name_size], DWORD pid, DWORD count, unsigned long long random)
{
    char* at = put_text(name, temporary_prefix);
    at = put_decimal(at, pid);
    at = put_text(at, "-");
    at = put_decimal(at, count);
    *at++ = '-';
    for (std::size_t i = 0; i < random_digits; ++i) {
        *at++ = hex_digits[(random >> (4 * (random_digits - 1 - i))) & 0xf];
    }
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
// name_temporary writes (no process of ours has the number 0). A name of the
// form before the random part, ".quarnel-<pid>-<n>.partial", is not one.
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
    if (rest == nullptr || *rest != '-') {
        return 0;
    }
    ++rest;
    for (std::size_t i = 0; i < random_digits; ++i) {
        if (rest[i] == '\0' || std::strchr(hex_digits, rest[i]) == nullptr) {
            return 0;
        }
    }
    return std::strcmp(rest + random_digits, temporary_suffix) == 0 ? pid : 0;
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

// The destination's folder is opened, and swept, before a copy into another
// folder than the one opened last, and again before the first copy of each
// pass of the move (see start_retry_budget). Per folder rather than once per
// process, so that whatever folder a caller copies into is cleared of what
// killed runs left there; once more per pass, so that a pass run again
// (Retry) clears what runs killed meanwhile left, and works in the folder
// that the path then leads to; not at every copy, which would read the whole
// folder once per unit. The source's folder is swept with it: a LIB swapped
// for a link to the working folder may have led a temporary there, which a
// removal by path (wine's, at the close of a handle) then missed. Only the
// last folder is remembered: the flow copies into one. The folder is the
// destination's text up to its last separator, as the caller wrote it; one
// too long to remember is opened and swept at every copy.
char open_folder[1024];
bool folder_open;

DWORD enter_folder(LPCSTR destination)
{
    const std::size_t length = folder_part(destination);
    if (folder_open && std::strlen(open_folder) == length && std::memcmp(open_folder, destination, length) == 0) {
        return 0;
    }
    folder_open = false;
    const DWORD error = side_open_folder();
    if (error != 0) {
        return error;
    }
    folder_open = length < sizeof open_folder;
    if (folder_open) {
        std::memcpy(open_folder, destination, length);
        open_folder[length] = '\0';
    }
    side_sweep(is_stale_temporary);
    side_sweep_source_folder(is_stale_temporary);
    return 0;
}

// The copies this run put in place, by identity, so that no later copy of
// the run replaces one through a name that differs in case (a folder that
// finds names without regard to case, as Windows' and wine's do, finds
// "X.DCU" as "x.dcu"). Memory must not grow with the number of units, so
// they are kept in a Bloom filter of fixed size: a file this run installed is
// always found; one it did not is found by mistake rarely (about 5 in 10^9
// after 10 000 copies, 7 in 1000 after 100 000), and then only where the
// folder holds it under another name than the unit's, or, once a copy of the
// run has kept another unit's name (rare, see refuse_twin), under the unit's
// own: the unit stays where it is and is reported, never lost. The filter
// lives as long as the process: every pass of the run, Retry included.
constexpr std::size_t installed_bits = std::size_t{1} << 20; // 128 KiB
constexpr int installed_probes = 7;
unsigned char installed[installed_bits / 8];

// Two independent hashes of an identity (a 64-bit mix of each half), from
// which the probes are made by double hashing.
unsigned long long mix(unsigned long long value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    value ^= value >> 33;
    return value;
}

// Two kinds of key share the filter: a copy this run installed, and one it
// installed under another name than its unit's (tag 1, see refuse_twin).
template <typename Probe> bool for_each_probe(const file_identity& id, unsigned tag, Probe probe)
{
    const unsigned long long first = mix(id.file ^ mix(id.volume ^ mix(tag)));
    const unsigned long long second = mix(first ^ id.volume ^ 0x9e3779b97f4a7c15ull) | 1;
    for (int i = 0; i < installed_probes; ++i) {
        const std::size_t bit = static_cast<std::size_t>((first + static_cast<unsigned>(i) * second) % installed_bits);
        if (!probe(bit)) {
            return false;
        }
    }
    return true;
}

constexpr unsigned installed_copy = 0;
constexpr unsigned installed_under_another_name = 1;

// How many copies of the run went in under another unit's name: while there
// is none, no identity is looked for as one (see refuse_twin).
unsigned long long under_another_name_count;

void remember_installed(const file_identity& id, unsigned tag)
{
    if (tag == installed_under_another_name) {
        ++under_another_name_count;
    }
    for_each_probe(id, tag, [](std::size_t bit) {
        installed[bit / 8] = static_cast<unsigned char>(installed[bit / 8] | (1u << (bit % 8)));
        return true;
    });
}

bool may_have_installed(const file_identity& id, unsigned tag)
{
    return for_each_probe(id, tag, [](std::size_t bit) { return (installed[bit / 8] & (1u << (bit % 8))) != 0; });
}

// The name of the twin that refused the last copy.
char twin_name[MAX_PATH];

// The units whose copies stand under another unit's name (rare: an old copy
// of another case kept its name), so that the box can name the unit; the
// first few of a run, beyond them the box gives the name LIB holds the copy
// by.
struct renamed_copy {
    file_identity id;
    char unit[MAX_PATH];
};
renamed_copy renamed_copies[16];
std::size_t renamed_count;

void remember_renamed(const file_identity& id, LPCSTR destination)
{
    const char* const leaf = destination + folder_part(destination);
    if (renamed_count < sizeof renamed_copies / sizeof renamed_copies[0] && std::strlen(leaf) < MAX_PATH) {
        renamed_copies[renamed_count].id = id;
        std::memcpy(renamed_copies[renamed_count].unit, leaf, std::strlen(leaf) + 1);
        ++renamed_count;
    }
}

// The unit a copy this run installed under another's name was made for, or
// nullptr.
const char* unit_of_renamed(const file_identity& id)
{
    for (std::size_t i = 0; i < renamed_count; ++i) {
        if (renamed_copies[i].id == id) {
            return renamed_copies[i].unit;
        }
    }
    return nullptr;
}

// The last copy that succeeded, for copy_still_in_place: its paths as the
// caller wrote them, and the copy's identity.
char copied_source[1024];
char copied_destination[1024];
bool copy_made;
file_identity copy_identity;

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

// The random parts of the names: drawn from the system's random source 64
// at a time (a call to it can cost a millisecond under wine), each used for
// one name and never again.
unsigned long long randoms[64];
std::size_t randoms_left;

DWORD next_random(unsigned long long* value)
{
    if (randoms_left == 0) {
        const DWORD error = side_random(randoms, sizeof randoms);
        if (error != 0) {
            return error;
        }
        randoms_left = sizeof randoms / sizeof randoms[0];
    }
    *value = randoms[--randoms_left];
    randoms[randoms_left] = 0;
    return 0;
}

// Writes the copy under a fresh temporary name. A name in use (left by an
// ended process that had our number, or put there by someone else) is passed
// over for the next; a copy that failed in a way that may pass is tried again
// under the next name.
DWORD write_temporary()
{
    static DWORD count;
    int tries = 1;
    DWORD error = ERROR_FILE_EXISTS;
    for (int names = 0; names < 100; ++names) {
        unsigned long long random = 0;
        error = next_random(&random);
        if (error != 0) {
            return error;
        }
        char name[temporary_name_size];
        name_temporary(name, side_process_id(), count++, random);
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

// A destination this run put there itself is replaced only by the same
// unit: found under another name than the unit's (its name differs in case),
// or holding the copy of a unit that went under another's name (an old copy
// of the other case kept its name when it was replaced, as wine keeps it),
// it is another unit of the same name, which would be lost. The name the
// folder holds it by is kept for the failure box. *differs tells whether the
// destination is found under another name.
DWORD refuse_twin(const file_identity& existing, bool* differs)
{
    char name[MAX_PATH];
    const DWORD error =
        with_retries(step::look, [&name, differs] { return side_destination_name(name, sizeof name, differs); });
    if (error != 0) {
        return error;
    }
    // Under its very own name, a file is looked for as a copy under another
    // unit's name only when the run has made one: else every replacement of
    // an old copy would risk the filter's mistakes.
    const bool twin = *differs
                          ? may_have_installed(existing, installed_copy)
                          : under_another_name_count != 0 && may_have_installed(existing, installed_under_another_name);
    if (!twin) {
        return 0;
    }
    const char* unit = unit_of_renamed(existing);
    std::memcpy(twin_name, unit != nullptr ? unit : name, sizeof twin_name);
    twin_name[sizeof twin_name - 1] = '\0';
    return error_case_twin;
}

DWORD copy(LPCSTR source, LPCSTR destination, bool fail_if_exists)
{
    DWORD error = side_take_paths(source, destination);
    if (error == 0) {
        error = enter_folder(destination);
    }
    if (error != 0) {
        return error;
    }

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
    // as root or the host as root would), when it is the source itself (a
    // target folder leading back to the working folder, a link), whose copy
    // would then be deleted with the source, and when it is a unit this run
    // installed under a name that differs in case. One that cannot be looked
    // at, other than for its absence, may be any of these: it is refused too.
    destination_facts existing;
    bool existing_differs = false; // the destination found under another name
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
        file_identity identity;
        bool same = true;
        error = with_retries(step::look, [&identity, &same] { return side_identify_destination(&identity, &same); });
        if (error != 0) {
            return error;
        }
        if (same) {
            return ERROR_ACCESS_DENIED;
        }
        error = refuse_twin(identity, &existing_differs);
        if (error != 0) {
            return error;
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
    // In place: from here on it is a file this run installed, whatever fails
    // after. A copy whose identity cannot be told fails, so that its source
    // stays and the unit is reported: it could not be told from another file
    // before the source goes. One that replaced a destination found under
    // another name may have taken that name (wine keeps it): then it stands
    // for its unit under another's name.
    file_identity copied;
    error = side_identify_copy(&copied);
    if (error != 0) {
        return error;
    }
    remember_installed(copied, installed_copy);
    copy_identity = copied;
    bool still_differs = false;
    char name[MAX_PATH];
    if (existing_differs && (side_destination_name(name, sizeof name, &still_differs) != 0 || still_differs)) {
        remember_installed(copied, installed_under_another_name);
        remember_renamed(copied, destination);
    }
    error = side_close_copy();
    if (error == 0) {
        error = with_retries(step::flush, side_flush_folder);
    }
    return error;
}

// Copies text into a buffer of the same size when it fits.
template <std::size_t size> bool keep_text(char (&kept)[size], const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length >= size) {
        return false;
    }
    std::memcpy(kept, text, length + 1);
    return true;
}

} // namespace

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    copy_made = false;
    const DWORD error = copy(lpExistingFileName, lpNewFileName, bFailIfExists != FALSE);
    side_end_copy();
    if (error != 0) {
        side_set_last_error(error);
        return FALSE;
    }
    copy_made = keep_text(copied_source, lpExistingFileName) && keep_text(copied_destination, lpNewFileName);
    return TRUE;
}

// The copy was made in the folder as it was then; a swap of the folder since
// (or at the rename) may have put another file under the destination's name,
// or made the source's name the copy's own. The source goes only when the
// destination's name stands for the copy and the source's for another file.
BOOL copy_still_in_place(LPCSTR lpExistingFileName, LPCSTR lpNewFileName)
{
    if (!copy_made || std::strcmp(copied_source, lpExistingFileName) != 0 ||
        std::strcmp(copied_destination, lpNewFileName) != 0) {
        side_set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    file_identity destination;
    file_identity source;
    bool source_there = false;
    bool source_elsewhere = false;
    // Not tried again: a look at a file's identity asks for no access that
    // another process's hold could refuse, and a failure keeps the source.
    DWORD error = side_identify_names(&destination, &source, &source_there, &source_elsewhere);
    if (error == 0 && (!(destination == copy_identity) || (source_there && source == copy_identity))) {
        error = error_copy_not_in_place;
    } else if (error != 0 && side_error_kind(error) == error_kind::not_found) {
        error = error_copy_not_in_place;
    } else if (error == 0 && source_there && source_elsewhere) {
        error = error_source_elsewhere;
    }
    if (error != 0) {
        side_set_last_error(error);
        return FALSE;
    }
    return TRUE;
}

const char* case_twin_name()
{
    return twin_name;
}

void start_retry_budget()
{
    budget_left = retry_budget;
    folder_open = false;
}

bool wait_before_retry(DWORD error, DWORD attributes, int tries)
{
    return wait_for_retry(step::removal, error, (attributes & FILE_ATTRIBUTE_READONLY) != 0, tries);
}
