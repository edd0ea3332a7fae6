#pragma once
// The row texts of the result codes (codes in dload/result_code.h).

#include "dload/result_code.h"

namespace job {

// The text of a code from the result table; an empty text for a value outside 0..29.
const char* ResultCodeText(std::int32_t code);

}  // namespace job
