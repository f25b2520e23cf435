#pragma once
// The pages and scripts compiled in from core/web, by their path below that folder.
#include "base/embedded.hpp"

FW_DECLARE_EMBEDDED(web);
