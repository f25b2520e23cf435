/*
 * Runs HTTP exchanges on one detached thread that drives a libcurl multi handle, and hands each
 * result back to the coroutine that asked for it. local_http packs the request and its completion
 * handler into a Transfer, which start queues; run takes the queue, gives each Transfer an easy
 * handle, drives them together and passes finished ones to finish, which fills in the response and
 * calls done. The queue is shared under the lock, while callers touch the multi handle only
 * through curl_multi_wakeup, which libcurl allows from any thread. libcurl holds the Transfer's
 * address, so it must not move until finish takes it back.
 */
#include "core/local_http.hpp"

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    LocalRequest request;
    LocalResponse response;
    bool headers_done = false;
    char error_text[CURL_ERROR_SIZE] = {};
    std::move_only_function<void(LocalResponse)> done;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // Reporting the bytes as taken drops them without failing the exchange, so a caller that keeps
    // no body still gets its status.
    if (transfer.request.keep_body == 0)
        return bytes;
    // Returning less than was offered makes libcurl abort. With keep_body 10 and 8 bytes held, a
    // piece of 4 makes 12 and ends the transfer; the 8 bytes stay in the response, and classify
    // reports body because the headers were complete.
    if (transfer.response.body.size() + bytes > transfer.request.keep_body)
        return 0;
    transfer.response.body.append(data, bytes);
    return bytes;
}

std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // The blank line after the final (non-1xx) status's headers: a response has arrived.
    if (bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200)
            transfer.headers_done = true;
    }
    return bytes;
}

LocalFailure classify(CURLcode code, bool headers_done)
{
    if (code == CURLE_OK)
        return LocalFailure::none;
    // Tested before the specific codes, so a time limit that runs out halfway through a body
    // counts as body and not as timed_out.
    if (headers_done)
        return LocalFailure::body;
    if (code == CURLE_OPERATION_TIMEDOUT)
        return LocalFailure::timed_out;
    if (code == CURLE_COULDNT_CONNECT)
        return LocalFailure::not_connected;
    return LocalFailure::other;
}

class Client {
public:
    Client()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
        // Started last, because run uses the multi handle at once.
        worker_ = std::thread([this] { run(); });
        worker_.detach();
    }

    void start(std::unique_ptr<Transfer> transfer)
    {
        {
            std::lock_guard guard(lock_);
            incoming_.push_back(std::move(transfer));
        }
        // Called after the push, so the awakened loop finds the transfer. A wakeup sent while the
        // worker is not yet polling still ends its next poll, so the request does not wait out the
        // full second.
        curl_multi_wakeup(multi_);
    }

private:
    void configure(Transfer& transfer)
    {
        CURL* easy = curl_easy_init();
        transfer.easy = easy;
        const auto& request = transfer.request;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        // Keeps libcurl from using signals for its timeouts, which do not mix with several
        // threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
        // libcurl reads 0 as no limit, so a request that leaves limit at its default can wait
        // without end.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, take_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        // The flag alone decides on POST; a json_body set without it is not sent.
        if (request.post) {
            transfer.headers = curl_slist_append(transfer.headers, "Content-Type: application/json");
            // The core answers at once; waiting for "100 Continue" would only add a second.
            transfer.headers = curl_slist_append(transfer.headers, "Expect:");
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
            // The explicit size lets the body hold zero bytes. libcurl does not copy POSTFIELDS,
            // so json_body must stay unchanged in the Transfer until the exchange ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.json_body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body.c_str());
        }
    }

    void finish(Transfer* raw, CURLcode code)
    {
        // Takes back the ownership that run released, so the Transfer is freed on return.
        std::unique_ptr<Transfer> transfer(raw);
        curl_multi_remove_handle(multi_, transfer->easy);
        auto& response = transfer->response;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &response.status);
        response.failure = classify(code, transfer->headers_done);
        // Some failures leave the error buffer empty; libcurl's general text for the code stands
        // in then.
        if (response.failure != LocalFailure::none)
            response.error = transfer->error_text[0] ? transfer->error_text : curl_easy_strerror(code);
        char* content_type = nullptr;
        // The pointer belongs to the easy handle, so the text is copied before the cleanup below.
        if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
            response.content_type = content_type;
        curl_easy_cleanup(transfer->easy);
        curl_slist_free_all(transfer->headers);
        transfer->done(std::move(response));
    }

    void run()
    {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            {
                // Held only for the swap, so callers of start never wait for network work.
                std::lock_guard guard(lock_);
                fresh.swap(incoming_);
            }
            for (auto& transfer : fresh) {
                configure(*transfer);
                curl_multi_add_handle(multi_, transfer->easy);
                // From here libcurl's private pointer is the only link to the Transfer, until
                // finish owns it again.
                transfer.release();
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                // The result is passed by value because the message is no longer valid once finish
                // removes the handle.
                finish(transfer, message->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex lock_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    std::thread worker_;
};

// Built by the first caller and kept to the end of the process.
Client& local_http_client()
{
    // Never deleted, since the detached worker goes on using the queue and the multi handle while
    // statics are destroyed at exit.
    static Client* client = new Client();
    return *client;
}

}

asio::awaitable<LocalResponse> local_http(LocalRequest request)
{
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(LocalResponse)>(
        [](auto handler, LocalRequest request) {
            auto transfer = std::make_unique<Transfer>();
            transfer->request = std::move(request);
            // Must be read before the handler is moved into the lambda below.
            auto executor = asio::get_associated_executor(handler);
            transfer->done = [handler = std::move(handler), executor](LocalResponse response) mutable {
                // done runs on the client's thread; posting resumes the coroutine on its own
                // executor and leaves the client's loop free.
                asio::post(executor, [handler = std::move(handler), response = std::move(response)]() mutable {
                    std::move(handler)(std::move(response));
                });
            };
            local_http_client().start(std::move(transfer));
        },
        asio::use_awaitable, std::move(request));
}
