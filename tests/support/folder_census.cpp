#include "folder_census.h"

#include <gtest/gtest.h>

#include <regex>

#include "host_fixture.h"
#include "wildcard.h"

namespace folder_census
{
namespace
{

const std::string temporary_head = ".quarnel-";

// A name the program writes its copies under: anything it names
// ".quarnel-..." is taken for one and checked below.
bool is_temporary(const std::string& name)
{
    return name.compare(0, temporary_head.size(), temporary_head) == 0;
}

// The exact form of a temporary's name: ".quarnel-<pid>-<n>-<r>.partial",
// both numbers decimal without a sign, r 16 lowercase hexadecimal digits.
bool has_temporary_form(const std::string& name)
{
    static const std::regex form(R"(\.quarnel-[0-9]+-[0-9]+-[0-9a-f]{16}\.partial)");
    return std::regex_match(name, form);
}

} // namespace

census take(const std::string& work, const std::map<std::string, std::string>& units,
            const std::map<std::string, std::string>& lib_before)
{
    using host_fixture::list;
    using host_fixture::read_file;
    census counted;
    const std::string lib = work + "/LIB";
    std::set<std::string> kept;

    for (const std::string& name : list(work)) {
        const auto unit = units.find(name);
        if (unit != units.end()) {
            EXPECT_EQ(read_file(work + "/" + name), unit->second) << name << " changed in the working folder";
            kept.insert(name);
            ++counted.in_work;
        } else {
            EXPECT_EQ(name, "LIB") << "unexpected in the working folder";
        }
    }
    for (const std::string& name : list(lib)) {
        const std::string contents = read_file(lib + "/" + name);
        const auto unit = units.find(name);
        const auto old = lib_before.find(name);
        if (unit != units.end() && contents == unit->second) {
            kept.insert(name);
            ++counted.in_lib;
        } else if (old != lib_before.end()) {
            EXPECT_EQ(contents, old->second) << "LIB/" << name << " is neither its old nor its new copy";
        } else if (is_temporary(name)) {
            EXPECT_FALSE(wildcard_match("*.dcu", name.c_str())) << name << " would be taken for a unit";
            EXPECT_TRUE(has_temporary_form(name)) << "LIB/" << name << " is not named as a temporary";
            ++counted.temporaries;
        } else {
            ADD_FAILURE() << "LIB/" << name << (unit != units.end() ? " is not whole" : " is unexpected");
        }
    }
    for (const auto& [name, contents] : units) {
        EXPECT_EQ(kept.count(name), 1u) << name << " was lost";
    }
    return counted;
}

} // namespace folder_census
