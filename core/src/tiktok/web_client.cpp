/*
 * Runs HTTP requests through libcurl and holds the address, encoding and redaction helpers they
 * rely on. get() and post() hand the request to perform() on a blocking thread; for each hop,
 * perform() checks the address, borrows an easy handle, lets request_once() make one exchange and
 * gives the handle back. curl's callbacks fill a Transfer during that exchange, and perform() then
 * decides between an error, a redirect and a finished answer. Idle handles are the state shared
 * between threads, guarded by a mutex. Errors leave perform() with the request's secrets replaced.
 */
#include "tiktok/web_client.hpp"

#include "base/text.hpp"
#include "base/try.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

namespace {

// Redirects followed, not requests made: the first request is hop 0, so hop 10 is the eleventh
// request, and a redirect in its answer is the one that fails.
constexpr int redirect_limit = 10;
// Bounds only the handles kept waiting; more may be in use at once, and the surplus is destroyed
// when it comes back.
constexpr std::size_t idle_handle_limit = 8;

// curl hands over header lines with their line ending, so CR and LF are cut at the back as well.
std::string_view trim_http_space(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The callbacks reach this through a raw pointer, so it must stay at one address while
// curl_easy_perform runs.
struct Transfer {
    TiktokResponse response;
    std::size_t body_limit = 0;
    // Tells perform() whether a failed transfer still gave a usable status and headers.
    bool head_complete = false;
    bool body_too_large = false;
    // Must be set before the transfer starts, as on_progress follows it without a test.
    const std::stop_token* stop = nullptr;
};

// curl calls this once per header line and treats any return other than the full length as an
// error, so ignored lines report their full length too.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) { // a new answer begins (after 100 Continue, for one)
        transfer.response.headers.clear();
        transfer.head_complete = false;
        return size * count;
    }
    if (line == "\r\n" || line == "\n") {
        transfer.head_complete = true;
        return size * count;
    }
    // Lines without a colon or without a name are passed over and do not fail the answer.
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return size * count;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_http_space(line.substr(colon + 1));
    // Limits the memory an answer can take through its headers; further ones are dropped while the
    // transfer goes on.
    if (transfer.response.headers.size() < 512)
        transfer.response.headers.emplace_back(std::string(name), std::string(value));
    return size * count;
}

// The bytes arrive already inflated, so the limit holds for the real size and not for the
// compressed one. A body of exactly body_limit bytes is accepted.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer.response.body.size() + length > transfer.body_limit) {
        // curl itself would only report a write error; the flag lets perform() name the size
        // limit.
        transfer.body_too_large = true;
        return 0; // ends the transfer
    }
    transfer.response.body.append(data, length);
    return length;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. curl also calls this while no
// data flows, roughly once a second, so cancelling a silent transfer can take about that long.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.stop->stop_requested() ? 1 : 0;
}

// What one request of a redirect chain gave.
struct HopAnswer {
    CURLcode code = CURLE_OK;
    std::string detail; // curl's text for `code`
    std::string next;   // where the answer redirects to, if it names a place
    Transfer transfer;
};

// One request to `url` (a POST when the request carries a body), with no redirect followed; `left` bounds it.
HopAnswer request_once(CURL* curl, const std::string& url, bool loopback, const TiktokRequest& request, curl_slist* headers,
    std::chrono::milliseconds left, const std::stop_token& stop)
{
    HopAnswer answer;
    auto& transfer = answer.transfer;
    transfer.body_limit = request.body_limit;
    transfer.stop = &stop;
    // Zeroed so that an untouched buffer can be told from one where curl wrote details.
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (request.post_body) {
        // curl keeps this pointer and does not copy the bytes, so the request must outlive the
        // transfer. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.post_body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // perform() follows redirects itself, because each target has to pass its checks before
    // anything is sent there.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    // curl reads 0 as "no limit", so the caller must pass a positive rest; perform() makes sure of
    // it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // These transfers run on pool threads, where curl's signal-based timeouts would be unsafe.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(request.idle_limit.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_bundle.c_str());
    // Turns off a certificate directory built into curl as a default, so that it adds no roots to
    // the bundle.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (loopback)
        curl_easy_setopt(curl, CURLOPT_PROXY, ""); // a test address never goes through a proxy
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line on_progress would not run and a stop
    // request would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    answer.code = curl_easy_perform(curl);
    // Read even after a failure, since a broken body can still follow a valid status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // curl has already resolved a relative Location into a full address. The string belongs to the
    // handle, so it is copied before the handle is given back.
    if (char* location = nullptr; curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        answer.next = location;
    answer.detail = error_text[0] ? fmt::format("{}: {}", curl_easy_strerror(answer.code), error_text) : curl_easy_strerror(answer.code);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr); // the buffer ends with this frame
    return answer;
}

} // namespace

// Works on literal text without any lookup. An address with no scheme is refused, because no
// default scheme is allowed for.
std::expected<TiktokAddress, std::string> split_url(std::string_view url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle)
        return std::unexpected(std::string("out of memory"));
    std::string text(url);
    // Schemes curl cannot transfer are still parsed, which lets check_outside_address refuse them
    // by name.
    if (auto code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); code != CURLUE_OK)
        return std::unexpected(fmt::format("invalid address: {}", curl_url_strerror(code)));
    // A part the address does not have becomes an empty string. curl allocates the value, so it is
    // freed once copied.
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || !value)
            return {};
        std::string out(value);
        curl_free(value);
        return out;
    };
    TiktokAddress parts;
    parts.scheme = to_lower_ascii(part(CURLUPART_SCHEME, 0));
    parts.host = part(CURLUPART_HOST, 0);
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.explicit_port = !part(CURLUPART_PORT, 0).empty();
    parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Covers a curl that has no default port for the WebSocket schemes.
    if (parts.port.empty()) {
        if (parts.scheme == "ws")
            parts.port = "80";
        else if (parts.scheme == "wss")
            parts.port = "443";
    }
    parts.path = part(CURLUPART_PATH, 0);
    if (parts.path.empty())
        parts.path = "/";
    parts.query = part(CURLUPART_QUERY, 0);
    if (parts.host.empty())
        return std::unexpected(std::string("invalid address: no host"));
    return parts;
}

// Returns a copy, which stays valid after the response is gone.
std::optional<std::string> TiktokResponse::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
        if (equals_ascii_case(key, name))
            return value;
    return std::nullopt;
}

// Accepts only literal addresses: a name such as "localhost" gives false, since no lookup is made.
// Brackets are cut off because inet_pton refuses them.
bool is_loopback_host(std::string_view host)
{
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// perform() calls this for each hop, so a redirect from https to plain http on another machine
// stops here.
std::expected<void, std::string> check_outside_address(std::string_view url)
{
    auto parts = split_url(url);
    FW_TRY(parts);
    if (parts->scheme == "https" || parts->scheme == "wss")
        return {};
    if (parts->scheme == "http" || parts->scheme == "ws") {
        if (is_loopback_host(parts->host))
            return {};
        return std::unexpected(fmt::format("plain {}:// is refused for a host that is not a loopback address", parts->scheme));
    }
    return std::unexpected(fmt::format("unsupported address scheme \"{}\"", parts->scheme));
}

// Works byte by byte, so the two UTF-8 bytes of "é" become "%C3%A9". They are taken as unsigned
// char because isalnum is undefined for negative values.
std::string form_encode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Keeps the order and any repeated names: ("a", "1 2") and ("b", "&") give "a=1+2&b=%26".
std::string form_query(const HeaderList& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        out += form_encode(name);
        out.push_back('=');
        out += form_encode(value);
    }
    return out;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets)
{
    for (auto const& secret : secrets) {
        // An empty text is found at every position, so the replacement loop would never end.
        if (secret.empty())
            continue;
        // A key can come back inside a quoted address, where "a b" reads "a+b"; the encoded form
        // is therefore searched as well.
        for (auto const& form : { secret, form_encode(secret) }) {
            // The search goes on behind the three asterisks just written, so a secret that itself
            // contains "*" cannot match them again.
            for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 3))
                text.replace(at, form.size(), "***");
        }
    }
    return text;
}

// Shutting out CR and LF keeps a value from ending its header line and starting another. An empty
// value passes. The unsigned cast matters because bytes above 0x7F may be negative as char.
bool is_visible_header_value(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Global setup has to come before any easy handle is made. A failure is only recorded here;
// perform() then refuses each request.
TiktokWebClient::TiktokWebClient()
{
    ready_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

// Frees only the handles lying idle, so no request may still be running on this client.
TiktokWebClient::~TiktokWebClient()
{
    for (void* handle : idle_)
        curl_easy_cleanup(static_cast<CURL*>(handle));
}

TiktokWebClient& tiktok_web_client()
{
    static TiktokWebClient* client = new TiktokWebClient; // never torn down: requests may run at exit
    return *client;
}

// Takes the handle given back last, whose connections are the likeliest to be still open. The
// caller has it to itself until give_back(); the result is null when curl cannot make a new one.
void* TiktokWebClient::take_handle()
{
    {
        std::lock_guard guard(idle_lock_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

// The reset must come before the handle is put back into the list: its options still point at the
// Transfer and the header list of the finished request.
void TiktokWebClient::give_back(void* handle)
{
    curl_easy_reset(static_cast<CURL*>(handle)); // keeps the live connections
    std::lock_guard guard(idle_lock_);
    if (idle_.size() < idle_handle_limit)
        idle_.push_back(handle);
    else
        curl_easy_cleanup(static_cast<CURL*>(handle));
}

// The closure owns the request and the stop token, so they live as long as the blocking work does.
// The client itself is held by pointer and must outlive it.
asio::awaitable<std::expected<TiktokResponse, std::string>> TiktokWebClient::get(TiktokRequest request, std::stop_token stop)
{
    // Named first (see run_blocking).
    auto work = [this, request = std::move(request), stop = std::move(stop)] { return perform(request, stop); };
    auto result = co_await run_blocking(std::move(work));
    co_return result;
}

// Goes through get() all the same: request_once() chooses the method by whether post_body is set.
asio::awaitable<std::expected<TiktokResponse, std::string>> TiktokWebClient::post(TiktokRequest request, std::string body, std::stop_token stop)
{
    request.post_body = std::move(body);
    auto result = co_await get(std::move(request), std::move(stop));
    co_return result;
}

// Blocks its thread until the last hop is done. There are three outcomes: an error text, a
// response with body_error set, or a complete response.
std::expected<TiktokResponse, std::string> TiktokWebClient::perform(const TiktokRequest& request, const std::stop_token& stop)
{
    auto failed = [&](std::string text) { return std::unexpected(redact_secrets(std::move(text), request.secrets)); };
    if (!ready_)
        return failed(request.client_label);

    // One deadline serves all hops: with 20 seconds allowed and 15 spent on the first, a redirect
    // has 5 left.
    auto deadline = std::chrono::steady_clock::now() + request.time_limit;
    std::string url = request.url;
    std::optional<TiktokAddress> origin;

    // Built once and sent on every hop, private headers included, which is why a request with a
    // key sets same_origin_redirects.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    bool has_agent = false;
    for (auto const& [name, value] : request.headers) {
        // A colon inside a name would move the point where name and value divide.
        if (!is_visible_header_value(name) || !is_visible_header_value(value) || name.find(':') != std::string::npos)
            return failed("a request header is not a valid header value");
        has_agent = has_agent || equals_ascii_case(name, "User-Agent");
        // Appending returns the head of the same list, so ownership is released first; a plain
        // reset would free the nodes still in use.
        headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
    }
    if (!has_agent)
        headers.reset(curl_slist_append(headers.release(), fmt::format("User-Agent: {}", browser_user_agent).c_str()));

    for (int hop = 0;; ++hop) {
        if (auto allowed = check_outside_address(url); !allowed)
            return failed(allowed.error());
        auto parts = split_url(url);
        if (!parts)
            return failed(parts.error());
        // The first address becomes the origin, and later hops are compared with it rather than
        // with the hop before them.
        if (!origin)
            origin = *parts;
        else if (request.same_origin_redirects
                 && (parts->scheme != origin->scheme || parts->host != origin->host || parts->port != origin->port))
            return failed("redirect to another host refused");
        // Catches a stop that came before the work began or between two hops, so no further
        // connection is opened.
        if (stop.stop_requested())
            return failed("request cancelled");
        // Rounds down to whole milliseconds, so a rest below one millisecond counts as a timeout
        // and never reaches curl as 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return failed("operation timed out");

        CURL* curl = static_cast<CURL*>(take_handle());
        if (!curl)
            return failed(request.client_label);
        auto answer = request_once(curl, url, is_loopback_host(parts->host), request, headers.get(), left, stop);
        // Given back before the answer is looked at; the answer holds its own copies of the error
        // text and the redirect address.
        give_back(curl);

        if (answer.code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())
            return failed("request cancelled");
        auto& response = answer.transfer.response;
        if (answer.code != CURLE_OK) {
            // Without a complete head there is no answer to return, so this is a plain failure.
            if (!answer.transfer.head_complete || response.status == 0)
                return failed(answer.detail);
            // The partial body is dropped so that it cannot be taken for a whole one; status and
            // headers remain usable.
            response.body.clear();
            response.body_error = redact_secrets(
                answer.transfer.body_too_large ? fmt::format("response body exceeds {} bytes", request.body_limit) : answer.detail,
                request.secrets);
            return std::move(response);
        }
        auto status = response.status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect status that names no target is returned as an ordinary answer.
        if (!redirect || answer.next.empty() || request.post_body)
            return std::move(response);
        if (hop + 1 > redirect_limit)
            return failed("too many redirects");
        url = std::move(answer.next);
    }
}
