#include "failure_report.h"

#include <cstring>

#include "installer.h"
#include "platform/decimal.h"

namespace
{

const char* const problem_words[run_problem_count] = {
    "The working folder could not be read",
    "The working folder's path is too long for this program (at most 498 characters)",
    "The working folder is the Windows folder or inside it: start the installer in the library's folder",
    "LIB could not be made or entered",
    "The working folder could not be entered again",
    "The search for units could not start",
    "The search for units broke off",
};

// The text as it is written: once a piece does not fit whole, what fits of
// it (whole characters) ends the text.
struct text_writer {
    char* text;
    std::size_t room;
    std::size_t used;
    bool full;
};

void put(text_writer* out, const char* piece, std::size_t length)
{
    std::size_t at = 0;
    while (!out->full && at < length) {
        std::size_t size = ansi_character_length(piece + at);
        // A lead byte that ends the piece stands alone.
        if (at + size > length) {
            size = length - at;
        }
        if (out->used + size > out->room - 1) {
            out->full = true;
            break;
        }
        std::memcpy(out->text + out->used, piece + at, size);
        out->used += size;
        at += size;
    }
    out->text[out->used] = '\0';
}

void put(text_writer* out, const char* piece)
{
    put(out, piece, std::strlen(piece));
}

bool needs_escape(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
}

// A name as data: control bytes (a line break would forge a line) and the
// escape's own backslash written as \xNN, the rest as it stands.
void put_name(text_writer* out, const char* name)
{
    const char digits[] = "0123456789ABCDEF";
    std::size_t start = 0;
    std::size_t at = 0;
    for (; name[at] != '\0'; ++at) {
        if (!needs_escape(name[at])) {
            continue;
        }
        put(out, name + start, at - start);
        const auto byte = static_cast<unsigned char>(name[at]);
        const char escape[] = {'\\', 'x', digits[byte >> 4], digits[byte & 0x0F], '\0'};
        put(out, escape, sizeof escape - 1);
        start = at + 1;
    }
    put(out, name + start, at - start);
}

void put_reason(text_writer* out, DWORD error)
{
    char reason[reason_size];
    describe_error(error, reason, sizeof reason);
    put(out, ": ");
    put(out, reason);
}

void put_number(text_writer* out, unsigned long number)
{
    char digits[decimal_size];
    put_decimal(digits, number);
    put(out, digits);
}

} // namespace

const char* problem_text(run_problem problem)
{
    return problem_words[problem];
}

void clear_record(failure_record* record)
{
    std::memset(record, 0, sizeof *record);
}

void note_problem(failure_record* record, run_problem problem, DWORD error)
{
    record->happened[problem] = true;
    record->problem_error[problem] = error;
}

// Keeps at most length bytes of name in kept (of MAX_PATH bytes), cut
// between whole characters.
void keep_name(char* kept_name, const char* name, std::size_t length)
{
    // A find record's name need not end in a zero: its characters are told
    // on a terminated copy of all the record holds, and kept while whole.
    char whole[MAX_PATH + 1];
    const std::size_t taken = strnlen(name, length < MAX_PATH ? length : MAX_PATH);
    std::memcpy(whole, name, taken);
    whole[taken] = '\0';
    std::size_t kept = 0;
    while (kept < taken) {
        const std::size_t size = ansi_character_length(whole + kept);
        if (kept + size > MAX_PATH - 1) {
            break;
        }
        kept += size;
    }
    std::memcpy(kept_name, whole, kept);
    kept_name[kept] = '\0';
}

void note_left_out(failure_record* record, const char* name, std::size_t length, DWORD error, const char* other)
{
    if (record->named_count >= named_units) {
        ++record->more;
        return;
    }
    left_out_unit& unit = record->named[record->named_count++];
    unit.error = error;
    unit.cut = false;
    keep_name(unit.name, name, length);
    keep_name(unit.other, other != nullptr ? other : "", MAX_PATH);
}

void note_cut_name(failure_record* record, const char* start, std::size_t length, DWORD error)
{
    const unsigned named_before = record->named_count;
    note_left_out(record, start, length, error);
    if (record->named_count > named_before) {
        record->named[named_before].cut = true;
    }
}

void build_failure_text(const failure_record& record, char* text, std::size_t room)
{
    if (room == 0) {
        return;
    }
    text_writer out = {text, room, 0, false};
    put(&out, failure_message);
    put(&out, "\n");
    for (int problem = 0; problem < run_problem_count; ++problem) {
        if (!record.happened[problem]) {
            continue;
        }
        put(&out, "\n");
        put(&out, problem_text(static_cast<run_problem>(problem)));
        if (problem != working_folder_too_long && problem != in_windows_folder_refused) {
            put_reason(&out, record.problem_error[problem]);
        }
    }
    for (unsigned i = 0; i < record.named_count && i < named_units; ++i) {
        put(&out, "\n");
        put_name(&out, record.named[i].name);
        if (record.named[i].cut) {
            put(&out, cut_mark);
        }
        put_reason(&out, record.named[i].error);
        if (record.named[i].other[0] != '\0') {
            put(&out, " as ");
            put_name(&out, record.named[i].other);
        }
    }
    if (record.more != 0) {
        put(&out, "\nand ");
        put_number(&out, record.more);
        put(&out, " more.");
    }
}

// Each piece at its longest: a named unit escaped whole and marked as cut,
// its reason (": " and at most reason_size - 1 bytes), " as " and the other
// unit's name escaped whole; every problem (its words at most 100 bytes) with
// its reason.
static_assert(named_units * (1 + 4 * (MAX_PATH - 1) + sizeof cut_mark - 1 + 2 + (reason_size - 1) + 4 +
                             4 * (MAX_PATH - 1)) +
                      run_problem_count * (1 + 100 + 2 + (reason_size - 1)) + sizeof failure_message + 1 + 32 <
                  failure_text_size,
              "the failure text always fits its buffer");
