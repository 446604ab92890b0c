# The program's promises as the tests hold them (tests/contract.json, which
# the Windows legs read as it is) become test_contract.h in the build folder:
# one constant in namespace contract for each member, a text as a char
# array, a number (or a "0x..." text) as an unsigned; a member named
# "about..." says what the members after it are, and is left out. The header
# is written only when it changes, and an edit of the file configures again.
set(quarnel_contract_json ${PROJECT_SOURCE_DIR}/tests/contract.json)
set(quarnel_contract_dir ${CMAKE_BINARY_DIR}/generated)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quarnel_contract_json})
file(READ ${quarnel_contract_json} quarnel_contract)
string(JSON quarnel_contract_members LENGTH "${quarnel_contract}")
math(EXPR quarnel_contract_last "${quarnel_contract_members} - 1")
set(quarnel_contract_header
    "// Written by tests/contract.cmake from tests/contract.json; edit that file.\n#pragma once\n\nnamespace contract\n{\n")
foreach(index RANGE ${quarnel_contract_last})
  string(JSON key MEMBER "${quarnel_contract}" ${index})
  if(key MATCHES "^about")
    continue()
  endif()
  string(JSON type TYPE "${quarnel_contract}" ${key})
  string(JSON value GET "${quarnel_contract}" ${key})
  if(type STREQUAL "NUMBER" AND value MATCHES "^[0-9]+$")
    string(APPEND quarnel_contract_header "inline constexpr unsigned ${key} = ${value};\n")
  elseif(type STREQUAL "STRING" AND value MATCHES "^0x[0-9A-F]+$")
    string(APPEND quarnel_contract_header "inline constexpr unsigned ${key} = ${value};\n")
  elseif(type STREQUAL "STRING" AND value MATCHES "^[ -~]*$")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND quarnel_contract_header "inline constexpr char ${key}[] = \"${value}\";\n")
  else()
    message(FATAL_ERROR "tests/contract.json: ${key} is neither a whole number, a \"0x...\" text nor printable ASCII")
  endif()
endforeach()
string(APPEND quarnel_contract_header "} // namespace contract\n")
file(CONFIGURE OUTPUT ${quarnel_contract_dir}/test_contract.h CONTENT "${quarnel_contract_header}" @ONLY)
