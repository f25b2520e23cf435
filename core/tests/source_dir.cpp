/*
 * Hands the tests the checkout path that the build defines as FW_SOURCE_DIR.
 */
#include "source_dir.hpp"

std::filesystem::path source_dir()
{
    return FW_SOURCE_DIR;
}
