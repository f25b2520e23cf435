#pragma once
// The texts the reader speaks: comments cleaned for a speech engine, and the
// templates of each kind of event filled in.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

std::string clean_comment_text(std::string_view text);
std::string expand_chat_word(std::string_view word);
std::string fill_reader_template(std::string_view tpl, const nlohmann::ordered_json& event, std::string_view content);
