// Starting programs and converting bytes for scripts.
#include "base/json.hpp"
#include "platform/process.hpp"
#include "base/text.hpp"
#include "script/encodings.hpp"
#include "script/host_args.hpp"

#include <string>
#include <vector>

jsrt::HostResult host_exec(const jsrt::Args& args)
{
    HostArgs in(args, "exec", 1);
    auto command = in.text(0);
    if (in.failed())
        return in.error();
    // Running the game's own command line is the point of exec; it goes to the shell
    // as one argument, and the child is reaped in the background. A failed start is
    // silent: scripts take exec as fire-and-forget and cannot tell it from success.
    if (!contains_nul(command))
        (void)start_detached("/bin/sh", { "-c", command });
    return jsrt::Undefined {};
}

jsrt::HostResult host_exec_file(const jsrt::Args& args)
{
    HostArgs in(args, "execFile", 2);
    auto program = in.text(0);
    auto list = in.text(1);
    if (in.failed())
        return in.error();
    auto parsed = parse_json(list);
    if (!parsed || !parsed->is_array() || program.empty() || contains_nul(program))
        return jsrt::Undefined {};
    std::vector<std::string> arguments;
    for (auto const& item : *parsed) {
        auto text = item.is_string() ? item.get<std::string>() : json_to_text(item);
        if (contains_nul(text))
            return jsrt::Undefined {};
        arguments.push_back(std::move(text));
    }
    // Each argument reaches the program as it is: no shell sees them. A failed start is
    // silent, as for exec.
    (void)start_detached(program, arguments);
    return jsrt::Undefined {};
}

jsrt::HostResult host_b64decode(const jsrt::Args& args)
{
    HostArgs in(args, "b64decode", 1);
    auto text = in.text(0);
    if (in.failed())
        return in.error();
    return jsrt::ByteBuffer { base64_decode(text).value_or(std::vector<std::uint8_t> {}) };
}

jsrt::HostResult host_b64encode(const jsrt::Args& args)
{
    HostArgs in(args, "b64encode", 1);
    auto bytes = in.bytes(0);
    if (in.failed())
        return in.error();
    return base64_encode(bytes.value_or(std::vector<std::uint8_t> {}));
}

jsrt::HostResult host_utf8encode(const jsrt::Args& args)
{
    HostArgs in(args, "utf8encode", 1);
    auto text = in.text(0);
    if (in.failed())
        return in.error();
    return jsrt::ByteBuffer { std::vector<std::uint8_t>(text.begin(), text.end()) };
}

jsrt::HostResult host_utf8decode(const jsrt::Args& args)
{
    HostArgs in(args, "utf8decode", 1);
    auto bytes = in.bytes(0);
    if (in.failed())
        return in.error();
    if (!bytes)
        return std::string();
    return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}
