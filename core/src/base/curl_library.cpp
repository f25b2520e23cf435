// libcurl is loaded the first time one of its functions is called, not at exec: with
// its TLS, Kerberos, LDAP, SSH and IDN libraries it is more than half of the shared
// libraries of the program, and their loaders and constructors ran before the port
// opened on every start, although a line that never goes live never needs them.
//
// The functions below carry libcurl's own names and signatures (as its header
// declares them), so the two HTTP clients call libcurl as they always did. When the
// library cannot be loaded, each answers the way libcurl answers a failed
// allocation or initialisation, and the reason is logged once.
#define CURL_DISABLE_TYPECHECK // the type-checking macros would rename the definitions below
#include <curl/curl.h>

#include "base/log.hpp"

#include <cstdarg>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace {

constexpr auto library_name = "libcurl.so.4";

struct CurlLibrary {
    bool ready = false;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_strerror) url_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
};

template <typename Function>
bool find(void* handle, const char* name, Function& slot)
{
    slot = reinterpret_cast<Function>(::dlsym(handle, name));
    return slot != nullptr;
}

CurlLibrary load()
{
    CurlLibrary library;
    void* handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        log_line("warn", std::string("[Mạng] Không nạp được thư viện ") + library_name
                + " nên không kết nối được TikTok và không tải được yt-dlp: " + (reason ? reason : "không rõ lý do"));
        return library;
    }
    bool all = find(handle, "curl_global_init", library.global_init)
        && find(handle, "curl_easy_init", library.easy_init)
        && find(handle, "curl_easy_setopt", library.easy_setopt)
        && find(handle, "curl_easy_perform", library.easy_perform)
        && find(handle, "curl_easy_getinfo", library.easy_getinfo)
        && find(handle, "curl_easy_strerror", library.easy_strerror)
        && find(handle, "curl_easy_reset", library.easy_reset)
        && find(handle, "curl_easy_cleanup", library.easy_cleanup)
        && find(handle, "curl_slist_append", library.slist_append)
        && find(handle, "curl_slist_free_all", library.slist_free_all)
        && find(handle, "curl_url", library.url)
        && find(handle, "curl_url_cleanup", library.url_cleanup)
        && find(handle, "curl_url_set", library.url_set)
        && find(handle, "curl_url_get", library.url_get)
        && find(handle, "curl_url_strerror", library.url_strerror)
        && find(handle, "curl_free", library.free);
    if (!all) {
        // The handle stays open: nothing of it is called, and closing it would run its
        // destructors for nothing.
        log_line("warn", std::string("[Mạng] Thư viện ") + library_name
                + " thiếu hàm cần dùng (phiên bản quá cũ?) nên không kết nối được TikTok và không tải được yt-dlp");
        return CurlLibrary {};
    }
    library.ready = true;
    return library;
}

const CurlLibrary& curl_library()
{
    static std::once_flag once;
    static CurlLibrary library;
    std::call_once(once, [] { library = load(); });
    return library;
}

constexpr auto unloaded_text = "libcurl không nạp được";

} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    auto const& library = curl_library();
    return library.ready ? library.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    auto const& library = curl_library();
    return library.ready ? library.easy_init() : nullptr;
}

// Only one value follows the option, and its type is given by the option's number
// range; libcurl reads it back by the same rule.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    auto const& library = curl_library();
    if (!library.ready)
        return CURLE_FAILED_INIT;
    va_list rest;
    va_start(rest, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = library.easy_setopt(curl, option, va_arg(rest, long));
    else if (option < CURLOPTTYPE_OFF_T)
        code = library.easy_setopt(curl, option, va_arg(rest, void*));
    else if (option < CURLOPTTYPE_BLOB)
        code = library.easy_setopt(curl, option, va_arg(rest, curl_off_t));
    else
        code = library.easy_setopt(curl, option, va_arg(rest, void*));
    va_end(rest);
    return code;
}

CURLcode curl_easy_perform(CURL* curl)
{
    auto const& library = curl_library();
    return library.ready ? library.easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every kind of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    auto const& library = curl_library();
    if (!library.ready)
        return CURLE_FAILED_INIT;
    va_list rest;
    va_start(rest, info);
    auto code = library.easy_getinfo(curl, info, va_arg(rest, void*));
    va_end(rest);
    return code;
}

const char* curl_easy_strerror(CURLcode code)
{
    auto const& library = curl_library();
    return library.ready ? library.easy_strerror(code) : unloaded_text;
}

void curl_easy_reset(CURL* curl)
{
    if (auto const& library = curl_library(); library.ready)
        library.easy_reset(curl);
}

void curl_easy_cleanup(CURL* curl)
{
    if (auto const& library = curl_library(); library.ready)
        library.easy_cleanup(curl);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    auto const& library = curl_library();
    return library.ready ? library.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    if (auto const& library = curl_library(); library.ready)
        library.slist_free_all(list);
}

CURLU* curl_url(void)
{
    auto const& library = curl_library();
    return library.ready ? library.url() : nullptr;
}

void curl_url_cleanup(CURLU* handle)
{
    if (auto const& library = curl_library(); library.ready)
        library.url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags)
{
    auto const& library = curl_library();
    return library.ready ? library.url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags)
{
    auto const& library = curl_library();
    return library.ready ? library.url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code)
{
    auto const& library = curl_library();
    return library.ready ? library.url_strerror(code) : unloaded_text;
}

void curl_free(void* pointer)
{
    if (auto const& library = curl_library(); library.ready)
        library.free(pointer);
}

} // extern "C"
