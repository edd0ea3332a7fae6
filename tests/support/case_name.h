#pragma once
// Value-parameterised tests show a case by its name (in ctest's list and in a failure) instead
// of a dump of its bytes. After the case's struct, in the same namespace:
//   VARNEK_CASE_NAME(JobScenario)
// for a struct whose member `name` holds the case's readable name.

#include <ostream>

#define VARNEK_CASE_NAME(Case)                                              \
    [[maybe_unused]] inline void PrintTo(const Case& c, std::ostream* os) { \
        *os << c.name;                                                      \
    }
