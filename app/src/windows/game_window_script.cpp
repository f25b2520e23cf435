/*
 * Builds the address of a line's game page and the JavaScript put into its window. Embedded texts
 * are fetched and unpacked, their placeholders filled with port, token, title and escaped style
 * sheet, and the pieces joined in a fixed order. An embedded text that is missing or cannot be
 * unpacked counts as empty, so nothing here reports a failure.
 */
#include "windows/game_window_script.hpp"

#include "base/form_encode.hpp"
#include "windows/shared_state.hpp"

#include "shell/assets.hpp"

#include <fmt/format.h>

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again; `from` must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string embedded_text(std::string_view key)
{
    static const auto front_end = embedded_front_end();
    const AssetEntry* entry = find_asset(front_end, key);
    if (!entry)
        return {};
    return decompress_asset(*entry).value_or(std::string {});
}

}

std::string game_page_address(std::uint16_t port, std::uint64_t now, std::string_view out_key)
{
    std::string address = fmt::format("http://127.0.0.1:{}/game.html?obs=1&v={}", port, now);
    if (!out_key.empty())
        address += "&out=" + form_encode(out_key);
    return address;
}

std::string style_sheet_for_script(std::string css)
{
    replace_all(css, "\"BVP\"", "\"FWBVP\"");
    std::string out;
    // A raw line break would end the quoted text, so "a\r\nb" becomes "a b"; backslashes are
    // doubled so that CSS escapes survive.
    for (char c : css) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else if (c == '\r')
            continue;
        else if (c == '\n')
            out += ' ';
        else
            out.push_back(c);
    }
    return out;
}

std::string build_game_window_script(std::string css, std::string fan_board, std::string overlay, std::uint16_t preview_port)
{
    std::string sheet = style_sheet_for_script(std::move(css));
    replace_all(fan_board, "window.FanBoard", "window.__FWFanBoard");
    replace_all(overlay, "__APP_PORT__", std::to_string(preview_port));
    replace_all(overlay, "__APP_TOKEN__", preview_token());
    // Filled last, so the style text is not searched for the port and token marks.
    replace_all(overlay, "__CSS__", sheet);
    // The line break before the brace keeps a trailing `//` comment in the board's script from
    // swallowing it.
    return "if (window.top === window) {\n" + fan_board + "\n}\n" + overlay;
}

std::string game_window_script(std::uint16_t preview_port, std::uint32_t line)
{
    std::string title = embedded_text("/game-window/window-title.js");
    replace_all(title, "__TITLE__", fmt::format("Fernwick Live {}", line));
    std::string no_translate = embedded_text("/game-window/no-translate.js");
    return title + "\n" + no_translate + "\n" + build_game_window_script(embedded_text("/game-window/fanboard.css"), embedded_text("/game-window/fanboard.js"),
                                    embedded_text("/game-window/overlay-inject.js"), preview_port);
}
