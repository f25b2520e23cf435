// The line's names and texts on __fw, its speech status and the speech member of live.state.
#include "lines/line_tables.hpp"
#include "script/host_args.hpp"
#include "script/host_functions.hpp"
#include "script/line_wiring.hpp"
#include "speech/line_speech.hpp"
#include "speech/speech_wiring.hpp"
#include "speech/text_filter.hpp"
#include "speech/tts_state.hpp"

namespace {

// Shared body of the host functions that map one text to a result. A failed argument read returns
// its error before the filter runs.
template<class Filter>
jsrt::HostResult filtered(const jsrt::Args& args, std::string_view name, Filter filter)
{
    HostArgs in(args, name, 1);
    auto text = in.text(0);
    if (in.failed())
        return in.error();
    return filter(text);
}

jsrt::HostResult host_sanitize_name(LineEngine& engine, const jsrt::Args& args)
{
    return filtered(args, "sanitizeName", [&](const std::string& name) { return sanitize_name(engine, name); });
}

jsrt::HostResult host_sanitize_text(const jsrt::Args& args)
{
    return filtered(args, "sanitizeText", [](const std::string& text) { return sanitize_text(text); });
}

jsrt::HostResult host_is_toxic(const jsrt::Args& args)
{
    return filtered(args, "isToxic", [](const std::string& text) { return is_toxic(text); });
}

jsrt::HostResult host_vi_plain(const jsrt::Args& args)
{
    return filtered(args, "viPlain", [](const std::string& text) { return vi_plain(text); });
}

jsrt::HostResult host_set_default_name(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "setDefaultName", 1);
    auto name = in.text(0);
    if (in.failed())
        return in.error();
    // An empty name changes nothing, so the fallback for viewer names stays as it was.
    if (!name.empty())
        line_speech(engine).default_name = std::move(name);
    return jsrt::Undefined {};
}

// Takes no engine: the pending count is shared by the lines, so one line sees true while another's
// text is being synthesised.
jsrt::HostResult host_tts_busy(const jsrt::Args&)
{
    return tts_pending_count() != 0;
}

jsrt::HostResult host_reload_voices(const jsrt::Args&)
{
    return jsrt::Undefined {};
}

// The speech status with the line's own voice.
Json line_tts_status(LineEngine& engine)
{
    // The shared status comes first and its voice is then overwritten, because the voice is a
    // setting of the line.
    auto status = tts_status_json();
    auto voice = core_setting(engine, "ttsVoice");
    status["voice"] = json_truthy(voice) ? voice : Json("vi");
    return status;
}

} // namespace

// Scripts call the names given here, and the functions that read an argument pass the same name to
// HostArgs, so a rename has to be made in both places.
void add_line_speech(LineWiring& wiring)
{
    wiring.add_host_function("sanitizeName", host_sanitize_name);
    wiring.add_host_function("sanitizeText", host_sanitize_text);
    wiring.add_host_function("isToxic", host_is_toxic);
    wiring.add_host_function("viPlain", host_vi_plain);
    wiring.add_host_function("setDefaultName", host_set_default_name);
    wiring.add_host_function("ttsBusy", host_tts_busy);
    wiring.add_host_function("reloadVoices", host_reload_voices);
    wiring.add_snapshot_member(SnapshotPhase::speech, "tts", line_tts_status);
}

// The default is read at each call, so a new default name applies from the next viewer name on.
std::string sanitize_name(const LineEngine& engine, std::string_view name)
{
    return sanitize_viewer_name(name, line_speech(engine).default_name);
}
