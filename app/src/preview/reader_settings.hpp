#pragma once
// The reader's part of the assistant's settings, as the speech through the game
// window and the voice push read it.
#include <string>

struct ReaderSettings {
    std::string engine;
    std::string voice;
    double rate = 1.0;
    double volume = 1.0;
};

// From the `reader` object of the `assist` settings; missing or mistyped members keep their defaults.
ReaderSettings reader_settings();
