/*
 * Checks what a killed run left in a working folder against the units it was given. Each name in
 * the working folder and in its target folder must be a unit, an old copy or a temporary; gtest
 * expectations flag anything else, and the count of each kind comes back. A unit counts as kept
 * once wherever it is found whole, so it may sit in both folders.
 */
#include "folder_census.h"

#include <gtest/gtest.h>

#include "contract_forms.h"
#include "host_fixture.h"
#include "test_contract.h"
#include "wildcard.h"

namespace folder_census
{

census take(const std::string& work, const std::map<std::string, std::string>& units,
            const std::map<std::string, std::string>& lib_before)
{
    using host_fixture::list;
    using host_fixture::read_file;
    census counted;
    const std::string lib = work + "/" + contract::target_folder;
    // Names of units found whole in either folder. It is a set, so a unit whole in both places
    // still counts once in the final check.
    std::set<std::string> kept;

    for (const std::string& name : list(work)) {
        const auto unit = units.find(name);
        if (unit != units.end()) {
            EXPECT_EQ(read_file(work + "/" + name), unit->second) << name << " changed in the working folder";
            kept.insert(name);
            ++counted.in_work;
        } else {
            EXPECT_EQ(name, contract::target_folder) << "unexpected in the working folder";
        }
    }
    for (const std::string& name : list(lib)) {
        const std::string contents = read_file(lib + "/" + name);
        const auto unit = units.find(name);
        const auto old = lib_before.find(name);
        // A name with a unit's contents counts as the new copy even if LIB held it before. One
        // with other contents falls through to its old copy, then to the temporary form.
        if (unit != units.end() && contents == unit->second) {
            kept.insert(name);
            ++counted.in_lib;
        } else if (old != lib_before.end()) {
            EXPECT_EQ(contents, old->second) << "LIB/" << name << " is neither its old nor its new copy";
        } else if (contract_forms::has_temporary_head(name)) {
            // Anything named as a temporary begins is taken for one, and
            // must then have the whole form.
            EXPECT_FALSE(wildcard_match(contract::unit_pattern, name.c_str())) << name << " would be taken for a unit";
            EXPECT_TRUE(contract_forms::is_temporary(name)) << "LIB/" << name << " is not named as a temporary";
            ++counted.temporaries;
        } else {
            // Reached by a unit's name whose contents are neither new nor old, or by any name that
            // matches nothing expected.
            ADD_FAILURE() << "LIB/" << name << (unit != units.end() ? " is not whole" : " is unexpected");
        }
    }
    for (const auto& [name, contents] : units) {
        EXPECT_EQ(kept.count(name), 1u) << name << " was lost";
    }
    return counted;
}

} // namespace folder_census
