#include "platform/audio_devices.hpp"

asio::awaitable<std::vector<std::string>> list_audio_devices()
{
    // The device query arrives with the line commands; until then the list is empty.
    co_return std::vector<std::string> {};
}
