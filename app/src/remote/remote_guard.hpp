#pragma once
// Who may watch: this machine, asking for itself by name, without a proxy in
// between; everyone else shows the view key, in the address (`k`) or in the
// cookie that such an address sets. The sound socket also refuses pages of
// other sites (a foreign Origin).
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct RemoteGuardVerdict {
    bool refused = false;
    bool set_view_cookie = false;
};

struct RemoteGuardRequest {
    boost::asio::ip::address peer;
    const boost::beast::http::fields* headers = nullptr;
    std::string_view query;
    std::uint16_t port = 0;
    bool sound_socket = false;
};

// `key` is asked for only when the request needs one.
RemoteGuardVerdict remote_guard(const RemoteGuardRequest& request, const std::string& (*key)());
// The value of a form-encoded query member, decoded; nothing when absent.
std::optional<std::string> query_member(std::string_view query, std::string_view name);
std::string view_cookie(std::string_view key);

inline constexpr std::string_view remote_refused_text
    = "Link xem từ máy khác cần khoá xem. Hãy mở link Máy xa lấy trong Fernwick.";
