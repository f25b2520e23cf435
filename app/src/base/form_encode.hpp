#pragma once
#include <string>
#include <string_view>

// How HTML forms encode a value: ASCII letters, digits and *-._ stay, a blank is "+".
std::string form_encode(std::string_view text);
