/*
 * Builds the two kinds of RPC answer and looks up members of parameters and settings. Lookups
 * treat a missing key as null instead of failing, and the text variants pass that result through
 * json_to_text.
 */
#include "lines/line_tables.hpp"

#include "lines/line_engine.hpp"

#include <string>

std::string no_such_method_text(std::string_view method)
{
    return "Không có lệnh: " + std::string(method);
}

void reply_ok(RpcReply& reply, Json value)
{
    reply.send(RpcResult(std::move(value)));
}

void reply_err(RpcReply& reply, std::string text)
{
    reply.send(std::unexpected(std::move(text)));
}

Json ok_answer()
{
    Json ok = Json::object();
    ok["ok"] = true;
    return ok;
}

const Json& param_value(const Json& params, std::string_view key)
{
    // Static because the function returns a reference, which must outlive the call.
    static const Json none;
    if (!params.is_object())
        return none;
    auto found = params.find(std::string(key));
    // A found member is a reference into `params`, valid only while the caller keeps that object
    // alive and unchanged.
    return found == params.end() ? none : *found;
}

std::string param_text(const Json& params, std::string_view key)
{
    return json_to_text(param_value(params, key));
}

Json core_setting(const LineEngine& engine, std::string_view key)
{
    auto found = engine.settings.find(std::string(key));
    // Returned by value, unlike param_value, so the result survives later changes to the settings.
    return found == engine.settings.end() ? Json(nullptr) : *found;
}

std::string core_setting_text(const LineEngine& engine, std::string_view key)
{
    return json_to_text(core_setting(engine, key));
}
