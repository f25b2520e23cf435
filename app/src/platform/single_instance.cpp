/*
 * Decides by a file lock whether this start becomes the running program or passes its arguments to
 * the one that is. The holder of the lock listens on a Unix socket; a later start connects, sends
 * one line of JSON and waits for "ok". claim_single_instance does the blocking part, then
 * serve_second_starts takes the listening descriptor and answers on coroutines. The lock lasts
 * only as long as its descriptor, so lock_fd must stay open while the program runs.
 */
#include "platform/single_instance.hpp"

#include "base/runtime.hpp"
#include "platform/closed_on_exec.hpp"
#include "platform/private_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using stream = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

// Bounds what one connection can make this program buffer. A longer message ends the read with an
// error and gets no "ok".
constexpr std::size_t message_limit = 64 * 1024;

bool fill_address(const fs::path& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // One byte must remain for the closing zero, which the memset supplies: with Linux's 108-byte
    // sun_path, 107 bytes fit and 108 are refused.
    if (path.native().size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return true;
}

int listen_on(const fs::path& path)
{
    sockaddr_un address;
    // The caller must hold the instance lock, because the unlink below removes whatever socket
    // lies at this path. A leftover from an ended program would otherwise make bind fail.
    if (!fill_address(path, address))
        return -1;
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Leaves the new socket with mode 0600 (0777 without 0177) from the moment it exists. The mask
    // belongs to the whole process, so it is put back right after bind.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool socket_of_this_user(const fs::path& path)
{
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link to a socket does not pass.
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

// Tries 40 times with 50 ms between, so it gives up after about 2 s. Returns a connected
// descriptor that the caller must close, or -1.
int connect_to_running(const fs::path& path)
{
    sockaddr_un address;
    if (!fill_address(path, address))
        return -1;
    // The running program may hold the lock a moment before its socket listens.
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Only a socket that this user made is told anything.
        if (socket_of_this_user(path)) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return -1;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return fd;
            ::close(fd);
        }
        ::usleep(50'000);
    }
    return -1;
}

// Whether the running program took the arguments.
bool hand_over(const fs::path& path, const SecondStart& start)
{
    int fd = connect_to_running(path);
    if (fd < 0)
        return false;
    timeval limit { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto message = second_start_message(start);
    std::size_t done = 0;
    while (done < message.size()) {
        // send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end this program.
        ssize_t sent = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        done += static_cast<std::size_t>(sent);
    }
    // Waits (at most 10 s) until the running program has taken the arguments.
    char answer[8];
    ssize_t got = done == message.size() ? ::recv(fd, answer, sizeof answer, 0) : -1;
    ::close(fd);
    // The answer is "ok\n", but its first two bytes are enough. A timeout or a closed connection
    // gives got <= 0 and so false.
    return got >= 2 && answer[0] == 'o' && answer[1] == 'k';
}

// The kernel recorded these credentials when the peer connected, so they do not depend on anything
// the peer sends.
bool peer_is_this_user(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
        && credentials.uid == ::getuid();
}

// Takes its parameters by value because the coroutine outlives the call that started it.
asio::awaitable<void> take_second_start(stream::socket socket, std::function<void(SecondStart)> on_second_start)
{
    if (!peer_is_this_user(socket.native_handle()))
        co_return;
    asio::streambuf buffer(message_limit);
    asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(10));
    // Whichever ends first cancels the other, so a peer that sends no newline is dropped after 10
    // s.
    auto outcome = co_await (asio::async_read_until(socket, buffer, '\n', asio::as_tuple(asio::use_awaitable))
                             || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means that the read won; the inner element is its error code, which is set when the
    // peer closed early or passed the size limit.
    if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome)))
        co_return;
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    SecondStart start;
    if (!read_second_start_message(text, start))
        co_return;
    // Answered before the start is handled, so the sender need not wait for that. A failed answer
    // is ignored and the start still goes through.
    co_await asio::async_write(socket, asio::buffer(std::string_view("ok\n")), asio::as_tuple(asio::use_awaitable));
    on_second_start(std::move(start));
}

asio::awaitable<void> accept_second_starts(int listen_fd, std::function<void(SecondStart)> on_second_start)
{
    auto executor = co_await asio::this_coro::executor;
    // The acceptor owns the descriptor from here and closes it when the coroutine ends.
    stream::acceptor acceptor(executor, stream(), listen_fd);
    for (;;) {
        auto [error, socket] = co_await accept_closed_on_exec(acceptor, executor);
        if (error) {
            if (error == asio::error::operation_aborted)
                co_return;
            continue;
        }
        // Runs as its own task, so a slow peer does not hold up the next one.
        spawn_task(take_second_start(std::move(socket), on_second_start), "take_second_start");
    }
}

}

std::string second_start_message(const SecondStart& start)
{
    nlohmann::json message = { { "args", start.args }, { "cwd", start.cwd } };
    // JSON escapes line breaks inside strings, so the added newline is the only one and marks the
    // end. Arguments need not be valid UTF-8; replace substitutes bad bytes where dump would
    // otherwise throw.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Returns false, leaving start untouched, only when the text is not a JSON object. Unfit parts are
// skipped: {"args":["a",1]} gives the one argument "a" and an empty cwd.
bool read_second_start_message(std::string_view text, SecondStart& start)
{
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return false;
    start = {};
    if (auto args = message.find("args"); args != message.end() && args->is_array())
        for (auto& arg : *args)
            if (arg.is_string())
                start.args.push_back(arg.get<std::string>());
    if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string())
        start.cwd = cwd->get<std::string>();
    return true;
}

InstanceClaim claim_single_instance(const SecondStart& start)
{
    InstanceClaim claim;
    auto folder = instance_dir();
    if (!folder)
        return claim;
    auto lock_path = *folder / "instance.lock";
    // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep it
    // held after this program ended.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0)
        return claim;
    // Does not block; failure is taken to mean that another start holds the lock.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (hand_over(*folder / "instance.sock", start)) {
            ::close(lock_fd);
            claim.role = InstanceRole::handed_over;
            return claim;
        }
        // A program that is ending holds the lock until its last thread is gone and
        // takes nothing: once it has gone, this start is the program.
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock_fd);
            claim.role = InstanceRole::unanswered;
            return claim;
        }
    }
    claim.lock_fd = lock_fd;
    // May be -1 when the socket cannot be made; this start is still primary, but later ones cannot
    // reach it.
    claim.listen_fd = listen_on(*folder / "instance.sock");
    return claim;
}

void serve_second_starts(InstanceClaim& claim, std::function<void(SecondStart)> on_second_start)
{
    if (claim.listen_fd < 0)
        return;
    int fd = claim.listen_fd;
    // Ownership passes to the coroutine, so a second call finds nothing to serve.
    claim.listen_fd = -1;
    spawn_task(accept_second_starts(fd, std::move(on_second_start)), "accept_second_starts");
}
