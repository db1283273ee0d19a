#pragma once

#include <string>

#include "texts/owner_texts.h"

namespace rh::test {

// A catalogue text, for comparing with what the host showed.
inline std::string T(Text which) { return std::string(text(which)); }

}  // namespace rh::test
