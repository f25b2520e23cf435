#pragma once

#include <filesystem>

// The checkout the tests were built from, for their fixtures. Only one small file is
// compiled with the path, so that the compiled tests of two checkouts are the same.
std::filesystem::path source_dir();
