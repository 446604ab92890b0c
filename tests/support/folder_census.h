// What a kill may leave in a working folder, checked and counted.
#pragma once

#include <map>
#include <set>
#include <string>

namespace folder_census
{

struct census {
    int in_work = 0;     // units still in the working folder
    int in_lib = 0;      // units whole in LIB
    int temporaries = 0; // copies cut short, under names no run takes for a unit
};

// Checks, with gtest expectations, that every unit (name and contents) is
// whole in work or in work/LIB or both, that LIB holds nothing but units,
// the files listed in lib_before (each with its old contents or, for a unit,
// its new ones) and temporaries, and that the working folder holds nothing
// but units and LIB.
census take(const std::string& work, const std::map<std::string, std::string>& units,
            const std::map<std::string, std::string>& lib_before = {});

} // namespace folder_census
