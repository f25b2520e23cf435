#pragma once
// What a line keeps of its own for names and speech; the engine holds it as a part.
#include "lines/line_engine.hpp"

#include <string>
#include <string_view>

struct LineSpeech {
    std::string default_name = "Bạn Hữu Duyên"; // for viewers whose own name is unusable
};

inline LineSpeech& line_speech(LineEngine& engine)
{
    return engine.part<LineSpeech>();
}
inline const LineSpeech& line_speech(const LineEngine& engine)
{
    return engine.part<LineSpeech>();
}

// The viewer name cleaned, or the line's default name.
std::string sanitize_name(const LineEngine& engine, std::string_view name);
