/*
 * Fetches one URL with libcurl into memory. web_get moves its arguments into a job for the
 * blocking pool, where fetch sets up a handle of its own, runs the transfer to its end and returns
 * status and body, or an error text with the body left empty. An HTTP error such as 404 is not a
 * failure here: it comes back with its status and an empty error.
 */
#include "speech/web_fetch.hpp"

#include "base/runtime.hpp"

#include <curl/curl.h>

#include <memory>

namespace {

struct Sink {
    std::string body;
    std::size_t cap = 0;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<Sink*>(user);
    // Returning fewer bytes than offered makes curl abort. With a cap of 100 and 95 held, a chunk
    // of 5 fits and one of 6 ends the transfer.
    if (sink.body.size() + size * count > sink.cap)
        return 0;
    sink.body.append(data, size * count);
    return size * count;
}

WebReply fetch(const std::string& url, const std::vector<std::string>& headers, std::chrono::milliseconds limit, std::size_t cap)
{
    WebReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    curl_slist* list = nullptr;
    for (const auto& header : headers)
        list = curl_slist_append(list, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
    Sink sink { {}, cap };
    char error_text[CURL_ERROR_SIZE] = {};
    // The same scheme is set for redirects, so https cannot lead to http, nor http to https.
    const char* scheme = url.starts_with("https:") ? "https" : "http";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Timeouts must not use signals, since this runs on a pool thread.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, scheme);
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, scheme);
    // Refuses early when the server announces a larger size; append_body covers replies that
    // announce none.
    curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    auto code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) {
        reply.error = error_text[0] ? error_text : curl_easy_strerror(code);
        return reply;
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
}

}

boost::asio::awaitable<WebReply> web_get(std::string url, std::vector<std::string> headers, std::chrono::milliseconds limit,
                                         std::size_t body_cap)
{
    // Named first: g++ 12 destroys the captures of a lambda temporary inside co_await twice.
    auto get = [url = std::move(url), headers = std::move(headers), limit, body_cap] {
        return fetch(url, headers, limit, body_cap);
    };
    co_return co_await run_blocking(std::move(get));
}
