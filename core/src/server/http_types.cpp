/*
 * Builds the answers that most routes send and turns a query into a map. The builders set status,
 * headers and body on a fresh HttpAnswer and leave `file` and `takeover` unset, so the body text
 * is what goes out. Refusals pass through the plain text builder, while pages and scripts share
 * one builder that forbids caching.
 */
#include "server/http_types.hpp"

HttpAnswer empty_answer(http::status status)
{
    HttpAnswer answer;
    answer.status = status;
    return answer;
}

HttpAnswer text_answer(http::status status, std::string text)
{
    HttpAnswer answer;
    answer.status = status;
    answer.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    answer.body = std::move(text);
    return answer;
}

HttpAnswer refusal_answer(http::status status)
{
    switch (status) {
    case http::status::bad_request:
        return text_answer(status, "Yêu cầu không đọc được.");
    case http::status::method_not_allowed:
        return text_answer(status, "Đường dẫn này không nhận phương thức này.");
    case http::status::payload_too_large:
        return text_answer(status, "Nội dung yêu cầu quá lớn.");
    case http::status::request_header_fields_too_large:
        return text_answer(status, "Phần đầu yêu cầu quá lớn.");
    case http::status::internal_server_error:
        return text_answer(status, "Máy chủ gặp lỗi khi trả lời yêu cầu này.");
    // Other statuses keep their own code and get this general sentence.
    default:
        return text_answer(status, "Yêu cầu bị từ chối.");
    }
}

HttpAnswer json_answer(http::status status, std::string json_text)
{
    HttpAnswer answer;
    answer.status = status;
    answer.headers.set(http::field::content_type, "application/json");
    answer.body = std::move(json_text);
    return answer;
}

namespace {
// Pages and scripts are never cached: a restart may bring new ones under the same address.
HttpAnswer uncached_answer(std::string_view content_type, std::string_view body)
{
    // The status is left at the record's default, ok.
    HttpAnswer answer;
    answer.headers.set(http::field::content_type, content_type);
    answer.headers.set(http::field::cache_control, no_store);
    // Copied, so the answer does not depend on the storage behind the view while it is being sent.
    answer.body = std::string(body);
    return answer;
}
}

HttpAnswer page_answer(std::string_view page)
{
    return uncached_answer("text/html; charset=utf-8", page);
}

HttpAnswer script_answer(std::string_view script)
{
    return uncached_answer("application/javascript; charset=utf-8", script);
}

std::map<std::string, std::string, std::less<>> parse_form_query(std::string_view query)
{
    std::map<std::string, std::string, std::less<>> pairs;
    // Later pairs overwrite earlier ones: a=1 followed by a=2 leaves a with 2.
    for (auto& [name, value] : parse_form_pairs(query))
        pairs.insert_or_assign(std::move(name), std::move(value));
    return pairs;
}
