#pragma once
#include <string>

#include "platform/result.h"

namespace lorvi {

// One argument of a desktop entry's Exec line, quoted and escaped so that the
// session hands exactly this text to the program; refuses control characters.
Result<std::string> desktop_exec_argument(const std::string& arg);

}  // namespace lorvi
