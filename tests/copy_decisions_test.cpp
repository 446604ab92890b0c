// What both sides decide about the copy (src/platform/durable_copy.cpp),
// against a scripted side: a folder that finds names without regard to case,
// as Windows' and wine's do (the host has one only on a casefolded ext4,
// which this kernel cannot mount, or FAT through FUSE, whose file numbers
// change with the name looked up). Files have identities; the side tells
// what the shared code asks and records what it does.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/durable_copy_side.h"
#include "platform/platform.h"
#include "test_contract.h"

namespace
{

struct scripted_file {
    std::string contents;
    unsigned long long id = 0;
    std::string name;       // in LIB, the name it holds the file by
    bool elsewhere = false; // a source whose name leads to a file outside its folder
};

// LIB, by its names folded to lower case; the working folder's sources by
// name.
std::map<std::string, scripted_file> lib;
std::map<std::string, scripted_file> sources;
unsigned long long next_id = 1;
std::vector<std::string> renamed_onto; // every name a temporary was renamed onto
// Whether a rename gives the file a new number, as FAT may (its number is
// where its entry is, and a longer name may move the entry).
bool renumbered_at_rename;

std::string source_name;
std::string destination_leaf;
std::string temporary_name;
scripted_file temporary_file;
DWORD last_error;

std::string folded(const std::string& name)
{
    std::string text = name;
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The entry a case-insensitive lookup of name finds.
std::map<std::string, scripted_file>::iterator find_in_lib(const std::string& name)
{
    return lib.find(folded(name));
}

constexpr DWORD not_found = ERROR_FILE_NOT_FOUND;

// Where the copies go: LIB in the working folder.
const std::string lib_path = std::string("C:\\work\\") + contract::target_folder + "\\";

void reset_folders()
{
    lib.clear();
    sources.clear();
    renamed_onto.clear();
    renumbered_at_rename = false;
}

void add_source(const std::string& name, const std::string& contents)
{
    sources[name] = {contents, next_id++, ""};
}

// A file in LIB that another run put there.
void add_old_copy(const std::string& name, const std::string& contents)
{
    lib[folded(name)] = {contents, next_id++, name};
}

bool copy(const std::string& name)
{
    return copy_file_durably(name.c_str(), (lib_path + name).c_str(), FALSE) != FALSE;
}

} // namespace

// The scripted side.
error_kind side_error_kind(DWORD error)
{
    return error == not_found           ? error_kind::not_found
           : error == ERROR_FILE_EXISTS ? error_kind::exists
                                        : error_kind::other;
}
unsigned long long side_milliseconds()
{
    return 0;
}
void side_sleep(DWORD) {}
void side_set_last_error(DWORD error)
{
    last_error = error;
}
DWORD side_process_id()
{
    return 4242;
}
bool side_process_has_ended(DWORD)
{
    return false;
}
DWORD side_random(void* buffer, std::size_t size)
{
    std::memset(buffer, static_cast<int>(next_id++), size);
    return 0;
}
DWORD side_take_paths(LPCSTR source, LPCSTR destination)
{
    source_name = source;
    const std::string text = destination;
    destination_leaf = text.substr(text.rfind('\\') + 1);
    return 0;
}
void side_end_copy() {}
DWORD side_open_folder()
{
    return 0;
}
void side_sweep(bool (*)(const char*)) {}
void side_sweep_source_folder(bool (*)(const char*)) {}
DWORD side_look_at_source(bool* is_file)
{
    *is_file = true;
    return sources.count(source_name) != 0 ? 0 : not_found;
}
DWORD side_look_at_destination(destination_facts* facts)
{
    *facts = destination_facts{};
    return find_in_lib(destination_leaf) != lib.end() ? 0 : not_found;
}
DWORD side_identify_destination(file_identity* identity, bool* same_as_source)
{
    const auto found = find_in_lib(destination_leaf);
    identity->volume = 7;
    identity->file = found->second.id;
    *same_as_source = found->second.id == sources[source_name].id;
    return 0;
}
DWORD side_destination_name(char* name, std::size_t room, bool* differs)
{
    const auto found = find_in_lib(destination_leaf);
    std::snprintf(name, room, "%s", found->second.name.c_str());
    *differs = found->second.name != destination_leaf;
    return 0;
}
DWORD side_write_temporary(const char* name)
{
    temporary_name = name;
    temporary_file = {sources[source_name].contents, next_id++, ""};
    return 0;
}
DWORD side_flush_temporary()
{
    return 0;
}
DWORD side_put_in_place(bool)
{
    const auto found = find_in_lib(destination_leaf);
    const std::string name = found != lib.end() ? found->second.name : destination_leaf;
    if (renumbered_at_rename) {
        temporary_file.id = next_id++;
    }
    lib[folded(name)] = {temporary_file.contents, temporary_file.id, name};
    renamed_onto.push_back(name);
    return 0;
}
DWORD side_identify_copy(file_identity* copied)
{
    copied->volume = 7;
    copied->file = temporary_file.id;
    return 0;
}
DWORD side_remove_temporary()
{
    return 0;
}
DWORD side_close_copy()
{
    return 0;
}
DWORD side_flush_folder()
{
    return 0;
}
DWORD side_identify_names(file_identity* destination, file_identity* source, bool* source_there, bool* source_elsewhere)
{
    const auto found = find_in_lib(destination_leaf);
    if (found == lib.end()) {
        return not_found;
    }
    *destination = {7, found->second.id};
    const auto from = sources.find(source_name);
    *source_there = from != sources.end();
    *source_elsewhere = *source_there && from->second.elsewhere;
    if (*source_there) {
        *source = {7, from->second.id};
    }
    return 0;
}

namespace
{

class CopyDecisions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ++tests_begun;
        reset_folders();
        start_retry_budget();
    }

    // How many tests of this fixture the process has begun: ctest runs each
    // in a process of its own.
    static int tests_begun;
};

int CopyDecisions::tests_begun = 0;

// Within a run no copy replaces a file the run installed through a name
// that differs in case: the unit stays, with the other's name as LIB holds
// it, in every pass.
TEST_F(CopyDecisions, ACaseTwinOfACopyThisRunInstalledIsRefused)
{
    add_source("x.dcu", "lower");
    add_source("X.DCU", "UPPER");
    ASSERT_TRUE(copy("x.dcu"));
    EXPECT_FALSE(copy("X.DCU"));
    EXPECT_EQ(last_error, error_case_twin);
    EXPECT_STREQ(case_twin_name(), "x.dcu");
    EXPECT_EQ(lib.at("x.dcu").contents, "lower") << "the copy installed first is kept";
    EXPECT_EQ(renamed_onto, std::vector<std::string>{"x.dcu"}) << "nothing was written for the twin";

    start_retry_budget(); // Retry: a new pass of the same run
    EXPECT_FALSE(copy("X.DCU"));
    EXPECT_EQ(last_error, error_case_twin);
    EXPECT_EQ(lib.at("x.dcu").contents, "lower");
}

// An old copy of the other case is replaced, and its name stays (as wine
// keeps it): the copy then stands under its twin's very name, and the twin,
// copied after it, must not replace it; in either order of the two.
TEST_F(CopyDecisions, ACaseTwinOfACopyThatKeptAnOldNameIsRefused)
{
    for (const bool upper_first : {true, false}) {
        reset_folders();
        add_old_copy("x.dcu", "old, of an earlier run");
        add_source("x.dcu", "lower");
        add_source("X.DCU", "UPPER");
        const std::string first = upper_first ? "X.DCU" : "x.dcu";
        const std::string second = upper_first ? "x.dcu" : "X.DCU";
        ASSERT_TRUE(copy(first)) << first;
        EXPECT_FALSE(copy(second)) << second;
        EXPECT_EQ(last_error, error_case_twin) << second;
        EXPECT_EQ(std::string(case_twin_name()), first) << "the other unit, whatever name LIB holds it by";
        EXPECT_EQ(lib.at("x.dcu").contents, sources.at(first).contents) << "the first unit's copy is kept";
    }
}

// An old copy under the unit's very own name is replaced however full the
// filter of this run's copies is: it is looked for as a copy of another unit
// only once a copy of the run has kept another unit's name. After 150 000
// copies the filter mistakes about 4 in 100 identities for its own, so a
// build that looks every time refuses dozens of the 2000. The filter lasts
// as long as the process, and other tests here make copies under another
// unit's name: run as the process's first test (as ctest runs it), a fork of
// it starts from a fresh filter ("fast"); after others, the test runs afresh
// in a new process ("threadsafe"; under qemu-user, which cannot exec the
// program again, only the first way works).
TEST_F(CopyDecisions, AnOldCopyUnderTheUnitsOwnNameIsReplacedHoweverFullTheFilter)
{
    GTEST_FLAG_SET(death_test_style, tests_begun == 1 ? "fast" : "threadsafe");
    EXPECT_EXIT(
        {
            for (int i = 0; i < 150000; ++i) {
                const std::string name = "u" + std::to_string(i) + ".dcu";
                add_source(name, name);
                if (!copy(name)) {
                    std::fprintf(stderr, "the copy of %s failed\n", name.c_str());
                    std::exit(2);
                }
                sources.erase(name);
            }
            int refused = 0;
            for (int i = 0; i < 2000; ++i) {
                const std::string name = "old" + std::to_string(i) + ".dcu";
                add_old_copy(name, "old");
                add_source(name, "new");
                if (!copy(name) || lib.at(name).contents != "new") {
                    ++refused;
                }
            }
            std::fprintf(stderr, "%d of 2000 old copies under the unit's own name were not replaced\n", refused);
            std::exit(refused == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same unit copied again in the run (a read-only source stays, and
// Retry copies it once more) replaces its own copy under its own name.
TEST_F(CopyDecisions, TheSameUnitReplacesItsOwnCopy)
{
    add_source("r.dcu", "first");
    ASSERT_TRUE(copy("r.dcu"));
    sources["r.dcu"].contents = "second";
    start_retry_budget();
    EXPECT_TRUE(copy("r.dcu"));
    EXPECT_EQ(lib.at("r.dcu").contents, "second");
}

// The copy is known by the number it has once in place: where a rename gives
// a file a new number, the source may still go, and the copy is still this
// run's own for a case twin that comes after it.
TEST_F(CopyDecisions, TheCopyIsKnownByItsNumberInPlace)
{
    renumbered_at_rename = true;
    add_source("x.dcu", "lower");
    add_source("X.DCU", "UPPER");
    ASSERT_TRUE(copy("x.dcu"));
    EXPECT_TRUE(copy_still_in_place("x.dcu", (lib_path + "x.dcu").c_str())) << "the copy is taken for another file";
    EXPECT_FALSE(copy("X.DCU"));
    EXPECT_EQ(last_error, error_case_twin) << "the copy is not known for this run's own";
    EXPECT_EQ(lib.at("x.dcu").contents, "lower");
}

// Across runs replacing an old copy stays the rule, whatever its case, also
// after many copies of this run (the memory of them is a filter of fixed
// size, which must still tell them from others).
TEST_F(CopyDecisions, AnOldCopyIsReplacedWhateverItsCase)
{
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "u" + std::to_string(i) + ".dcu";
        add_source(name, name);
        ASSERT_TRUE(copy(name));
    }
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "old" + std::to_string(i) + ".dcu";
        add_old_copy(folded(name), "old");
        const std::string upper = "OLD" + std::to_string(i) + ".DCU";
        add_source(upper, "new");
        if (!copy(upper)) {
            ++refused;
            EXPECT_EQ(last_error, error_case_twin);
        } else {
            EXPECT_EQ(lib.at(folded(name)).contents, "new");
        }
    }
    EXPECT_LE(refused, 1) << "old copies taken for this run's own";
}

// The source goes only while the file under the unit's name is the copy
// made, and the source's name another file.
TEST_F(CopyDecisions, TheSourceGoesOnlyWhileItsCopyStandsInLib)
{
    add_source("a.dcu", "unit a");
    ASSERT_TRUE(copy("a.dcu"));
    const std::string destination = lib_path + "a.dcu";
    EXPECT_TRUE(copy_still_in_place("a.dcu", destination.c_str()));

    EXPECT_FALSE(copy_still_in_place("b.dcu", destination.c_str())) << "not the last copy's paths";
    EXPECT_EQ(last_error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const scripted_file copied = lib.at("a.dcu");
    lib["a.dcu"] = {"an old copy, swapped back", next_id++, "a.dcu"};
    EXPECT_FALSE(copy_still_in_place("a.dcu", destination.c_str())) << "another file under the unit's name";
    EXPECT_EQ(last_error, error_copy_not_in_place);

    lib.erase("a.dcu");
    EXPECT_FALSE(copy_still_in_place("a.dcu", destination.c_str())) << "nothing under the unit's name";
    EXPECT_EQ(last_error, error_copy_not_in_place);

    lib["a.dcu"] = copied;
    sources["a.dcu"] = {copied.contents, copied.id, ""}; // the copy was renamed over its own source
    EXPECT_FALSE(copy_still_in_place("a.dcu", destination.c_str())) << "the source's name is the copy";
    EXPECT_EQ(last_error, error_copy_not_in_place);

    sources.erase("a.dcu");
    EXPECT_TRUE(copy_still_in_place("a.dcu", destination.c_str())) << "a source gone already";
}

// A source whose name leads to a file outside its folder (a link that the
// system follows, and whose removal removes that file) stays, its copy
// installed; unless the copy is not in place, which is told first.
TEST_F(CopyDecisions, ASourceThatLeadsElsewhereStaysWithItsCopyInstalled)
{
    add_source("l.dcu", "the outside file's bytes");
    sources["l.dcu"].elsewhere = true;
    ASSERT_TRUE(copy("l.dcu"));
    const std::string destination = lib_path + "l.dcu";
    EXPECT_FALSE(copy_still_in_place("l.dcu", destination.c_str()));
    EXPECT_EQ(last_error, error_source_elsewhere);

    lib["l.dcu"] = {"an old copy, swapped back", next_id++, "l.dcu"};
    EXPECT_FALSE(copy_still_in_place("l.dcu", destination.c_str()));
    EXPECT_EQ(last_error, error_copy_not_in_place);
}

} // namespace
