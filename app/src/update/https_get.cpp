/*
 * Runs blocking HTTPS GETs through libcurl, with a new easy handle for each hop. https_get calls
 * exchange in a loop until an answer is no redirect, and checks each redirect target itself, since
 * curl is told not to follow them. During a hop curl feeds take_header and take_body, which share
 * one Transfer: the end of the head decides whether the body is dropped, streamed or kept. A
 * callback that refuses leaves its text in Transfer::stop and returns 0, and exchange gives back
 * that text in place of curl's. One deadline covers the whole chain.
 */
#include "update/https_get.hpp"

#include "update/update_settings.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

namespace {

// Counts redirects followed, not requests: hops 0 to 5 make at most six requests, and a redirect
// in answer to the sixth is an error.
constexpr int most_redirects = 5;

struct Transfer {
    CURL* easy = nullptr;
    const HttpsRequest* request = nullptr;
    HttpsResponse response;
    // Set at the blank line of a head that is neither interim nor a redirect; until then take_body
    // drops what it gets.
    bool final_head = false;
    bool redirecting = false;
    std::uint64_t received = 0;
    // Set when a callback ended the transfer; it is the text the caller sees.
    std::optional<std::string> stop;
};

std::string lower_ascii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// curl calls this once per header line, and nothing is decided before the blank line that closes
// the head. Returning fewer bytes than were given makes curl abort the transfer.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    bool blank = bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n');
    if (!blank)
        return bytes;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer such as 100 has a blank line of its own, and the real head is still to
    // come.
    if (status < 200)
        return bytes;
    transfer.redirecting = status >= 300 && status < 400;
    if (transfer.redirecting)
        return bytes;
    // curl reports -1 when no length was announced; HttpsHead carries that as 0.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    transfer.final_head = true;
    transfer.response.head = HttpsHead { status, length > 0 ? static_cast<std::uint64_t>(length) : 0 };
    const auto& request = *transfer.request;
    if (request.max_body && transfer.response.head.length > request.max_body) {
        transfer.stop = request.too_large_text;
        return 0;
    }
    if (request.on_head) {
        auto accepted = request.on_head(transfer.response.head);
        if (!accepted) {
            transfer.stop = accepted.error();
            return 0;
        }
    }
    return bytes;
}

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // A redirect's own body is of no use.
    if (transfer.redirecting || !transfer.final_head)
        return bytes;
    const auto& request = *transfer.request;
    // The running count holds the cap even when no length was announced. With max_body 1000 and
    // two chunks of 600, the first is passed on and the second, making 1200, ends the transfer, so
    // on_chunk may already have seen part of a refused body. A max_body of 0 means no cap.
    transfer.received += bytes;
    if (request.max_body && transfer.received > request.max_body) {
        transfer.stop = request.too_large_text;
        return 0;
    }
    if (request.on_chunk) {
        auto written = request.on_chunk(std::string_view(data, bytes));
        if (!written) {
            transfer.stop = written.error();
            return 0;
        }
    } else {
        transfer.response.body.append(data, bytes);
    }
    return bytes;
}

void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One exchange without following redirects; the redirect target when there is one.
std::expected<std::optional<std::string>, std::string> exchange(const std::string& url, const HttpsRequest& request,
                                                                HttpsResponse& out,
                                                                std::chrono::steady_clock::time_point deadline)
{
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(std::string("curl_easy_init failed"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before the timeout is set, because curl takes a CURLOPT_TIMEOUT_MS of 0 as no
    // limit at all.
    if (left.count() <= 0)
        return std::unexpected(std::string("Operation timed out"));
    Transfer transfer;
    transfer.easy = easy.get();
    transfer.request = &request;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = update_ca_file())
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    CURLcode code = curl_easy_perform(handle);
    // Looked at before curl's own code: a refusal by a callback also surfaces as a curl write
    // error, whose text would hide the reason.
    if (transfer.stop)
        return std::unexpected(*transfer.stop);
    // A body that ends early is the caller's to judge against the announced length.
    if (code == CURLE_PARTIAL_FILE && transfer.final_head) {
        transfer.response.cut_short = true;
        code = CURLE_OK;
    }
    if (code != CURLE_OK)
        return std::unexpected(std::string(error_text[0] ? error_text : curl_easy_strerror(code)));
    if (transfer.redirecting) {
        char* target = nullptr;
        // The string belongs to the handle, so it is copied before the handle is cleaned up. curl
        // has already resolved a relative Location against the current address.
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target);
        if (!target)
            return std::unexpected(std::string("chuyển hướng không có địa chỉ"));
        return std::optional<std::string>(std::string(target));
    }
    out = std::move(transfer.response);
    return std::optional<std::string>();
}

}

std::expected<UrlOrigin, std::string> url_origin(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return std::unexpected(std::string("curl_url failed"));
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(parsed, curl_url_cleanup);
    // With flags 0 curl guesses no scheme, so an address without one is refused here.
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(fmt::format("Bad address {}", url));
    char* scheme = nullptr;
    char* host = nullptr;
    UrlOrigin origin;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        origin.scheme = lower_ascii(scheme);
        curl_free(scheme);
    }
    if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        origin.host = lower_ascii(host);
        curl_free(host);
    }
    if (origin.scheme.empty() || origin.host.empty())
        return std::unexpected(fmt::format("Bad address {}", url));
    return origin;
}

std::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request)
{
    global_init_once();
    // Fixed once for all hops: with a limit of 10 s and a first hop of 4 s, the second has about 6
    // s left.
    auto deadline = std::chrono::steady_clock::now() + request.limit;
    auto first = url_origin(request.url);
    if (!first)
        return std::unexpected(first.error());
    std::string url = request.url;
    HttpsResponse response;
    for (int hop = 0;; ++hop) {
        auto next = exchange(url, request, response, deadline);
        if (!next)
            return std::unexpected(next.error());
        // An empty optional marks a final response of whatever status; a 404 is returned as a
        // success for the caller to judge.
        if (!*next)
            return response;
        if (hop >= most_redirects)
            return std::unexpected(std::string("chuyển hướng quá nhiều lần"));
        auto origin = url_origin(**next);
        if (!origin || origin->scheme != "https" || origin->host != first->host)
            return std::unexpected(std::string("không theo chuyển hướng sang địa chỉ khác"));
        url = **next;
    }
}
