/*
 * Wraps PulseAudio's callback API so that a query reads like a plain blocking call. A caller takes
 * the event loop's lock through Locked, starts a request and sleeps in pa_threaded_mainloop_wait,
 * which gives up the lock until a callback on the loop's thread signals. Callbacks reach State,
 * Stream or a query on the caller's stack through raw pointers, so these must stay in place while
 * a callback can still run. The link's methods take the lock and may block, so they must not be
 * called from the loop's own thread. A recording borrows the link's loop and must be destroyed
 * before the link.
 */
#include "platform/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <mutex>

namespace {

// Byte order and packing are dropped and only the nearest width class is kept. A sink in S24_32LE
// therefore counts as i32, and A-law and mu-law count as u8 because they hold one byte per sample.
PulseSampleKind kind_of(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
        return PulseSampleKind::u8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
        return PulseSampleKind::i16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return PulseSampleKind::i32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
        return PulseSampleKind::f32;
    default:
        return PulseSampleKind::other;
    }
}

// Gives the machine's own byte order, so receivers need no swapping. Both i16 and other end in the
// default case, so a request for other records 16-bit samples.
pa_sample_format_t native_format(PulseSampleKind kind)
{
    switch (kind) {
    case PulseSampleKind::u8:
        return PA_SAMPLE_U8;
    case PulseSampleKind::i32:
        return PA_SAMPLE_S32NE;
    case PulseSampleKind::f32:
        return PA_SAMPLE_FLOAT32NE;
    default:
        return PA_SAMPLE_S16NE;
    }
}

// The strings in info belong to the library and last only for the callback, so they are copied
// here. Null strings become empty ones.
PulseSink sink_of(const pa_sink_info& info)
{
    PulseSink sink;
    sink.index = info.index;
    sink.name = info.name ? info.name : "";
    sink.description = info.description ? info.description : "";
    sink.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
    sink.rate = info.sample_spec.rate;
    sink.channels = info.sample_spec.channels;
    sink.format = kind_of(info.sample_spec.format);
    return sink;
}

// The property is text from the playing client, so the whole of it must be a number: "1234" gives
// 1234, while "12a" stops at the a and gives 0. Empty, non-positive and values from 2^30 up also
// give 0, the mark for unknown.
int process_of(const pa_proplist* properties)
{
    const char* text = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text)
        return 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return end && *end == '\0' && value > 0 && value < (1L << 30) ? static_cast<int>(value) : 0;
}

} // namespace

std::string pulse_sample_name(PulseSampleKind kind)
{
    switch (kind) {
    case PulseSampleKind::u8:
        return "U8";
    case PulseSampleKind::i16:
        return "I16";
    case PulseSampleKind::i32:
        return "I32";
    case PulseSampleKind::f32:
        return "F32";
    default:
        return "không rõ";
    }
}

// Kept on the heap because callbacks hold its address: moving the unique_ptr into the link leaves
// that address unchanged. Once the loop runs, the fields are touched under its lock, which the
// loop's thread also holds while it runs callbacks.
struct PulseLink::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool timed_out = false;
    std::function<void()> playbacks_changed;

    // The caller holds the loop's lock.
    bool context_usable() const
    {
        // The states on the way to a connection count as usable too. After the two end states no
        // answer can come, so waiting on would be pointless.
        auto state = pa_context_get_state(context);
        return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
    }

    std::string last_error() const { return pa_strerror(pa_context_errno(context)); }

    // Runs one server query to its end; the caller holds the loop's lock.
    template<class Start>
    std::expected<void, std::string> await_operation(Start start)
    {
        // A null operation means that the request was never sent, so there is nothing to wait for
        // or release.
        pa_operation* operation = start();
        if (!operation)
            return std::unexpected(last_error());
        // A signal says only that something happened, perhaps for another waiter, so the state is
        // checked again after each wake. Callbacks signal before their operation is marked done,
        // but this thread gets the lock back only when the loop's thread has finished dispatching.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && context_usable())
            pa_threaded_mainloop_wait(loop);
        // Read before the unref, which may free the operation. A cancelled operation, as after a
        // lost connection, counts as a failure.
        bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        if (!done)
            return std::unexpected(last_error());
        return {};
    }
};

// The stream callbacks hold this object's address, so they must be cleared before it is freed.
// Both functions stay empty until record has succeeded.
struct PulseRecording::Stream {
    pa_stream* stream = nullptr;
    PulseData on_data;
    PulseFailure on_failure;
    bool reported = false;
    pa_threaded_mainloop* loop = nullptr;
};

namespace {

// Keeps callbacks from running while it lives, except during a wait. It must be destroyed before
// the loop is.
struct Locked {
    explicit Locked(pa_threaded_mainloop* loop)
        : loop(loop)
    {
        pa_threaded_mainloop_lock(loop);
    }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
};

// Wakes connect at each change of the context's state. It stays installed afterwards, so a
// connection that breaks also wakes a query in await_operation.
void signal_loop(pa_context*, void* data)
{
    pa_threaded_mainloop_signal(static_cast<PulseLink::State*>(data)->loop, 0);
}

// Runs on the loop's thread when the connect limit has passed; connect finds the flag when it
// wakes.
void on_connect_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data)
{
    auto* state = static_cast<PulseLink::State*>(data);
    state->timed_out = true;
    pa_threaded_mainloop_signal(state->loop, 0);
}

// The mask removes the new, change or remove part of the event, so all three lead to the same
// call. The function runs with the loop's lock held and should return quickly.
void on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data)
{
    auto* state = static_cast<PulseLink::State*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT && state->playbacks_changed)
        state->playbacks_changed();
}

// Serves two phases: while record waits, the signal wakes it and the empty on_failure keeps the
// failure for its return value. Later the end is reported through on_failure.
void on_stream_state(pa_stream* stream, void* data)
{
    auto* own = static_cast<PulseRecording::Stream*>(data);
    pa_threaded_mainloop_signal(own->loop, 0);
    auto state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !own->reported && own->on_failure) {
        // Set before the call, so a further end state cannot report a second time.
        own->reported = true;
        auto* context = pa_stream_get_context(stream);
        // Tells a lost connection from a stream that ended alone. The second case passes an empty
        // text, since the context then has no failure of its own to name.
        bool server_gone = context && pa_context_get_state(context) != PA_CONTEXT_READY;
        own->on_failure(server_gone ? std::string(pa_strerror(pa_context_errno(context))) : std::string {});
    }
}

void on_stream_read(pa_stream* stream, std::size_t, void* data)
{
    auto* own = static_cast<PulseRecording::Stream*>(data);
    for (;;) {
        const void* bytes = nullptr;
        std::size_t length = 0;
        // One callback may stand for several fragments, so reading goes on until the buffer is
        // empty. Length 0 means that nothing was peeked, and then nothing may be dropped.
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
            return;
        // A hole (no bytes for a stretch) carries nothing to pass on.
        if (bytes && own->on_data)
            own->on_data({ static_cast<const std::uint8_t*>(bytes), length });
        // Holes must be dropped as well, or the next peek would return the same one again. The
        // bytes are invalid after this, so a receiver that keeps them must copy them.
        pa_stream_drop(stream);
    }
}

} // namespace

PulseLink::PulseLink(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

PulseLink::~PulseLink()
{
    if (!state_->loop)
        return;
    pa_threaded_mainloop_lock(state_->loop);
    if (state_->context) {
        // Cleared before the disconnect, which itself changes the context's state and would call
        // back into State.
        pa_context_set_subscribe_callback(state_->context, nullptr, nullptr);
        pa_context_set_state_callback(state_->context, nullptr, nullptr);
        pa_context_disconnect(state_->context);
        pa_context_unref(state_->context);
    }
    // Stopping joins the loop's thread, which needs the lock to finish, so it must be released
    // first. The context is already gone by then, as it uses the loop's API.
    pa_threaded_mainloop_unlock(state_->loop);
    pa_threaded_mainloop_stop(state_->loop);
    pa_threaded_mainloop_free(state_->loop);
}

std::expected<std::unique_ptr<PulseLink>, std::string> PulseLink::connect(std::chrono::milliseconds limit)
{
    auto state = std::make_unique<State>();
    state->loop = pa_threaded_mainloop_new();
    if (!state->loop)
        return std::unexpected("không tạo được vòng sự kiện âm thanh");
    pa_threaded_mainloop_set_name(state->loop, "audio-pulse");
    // From here on the link's destructor frees the loop and the context on each early return.
    std::unique_ptr<PulseLink> link(new PulseLink(std::move(state)));
    State& own = *link->state_;
    own.context = pa_context_new(pa_threaded_mainloop_get_api(own.loop), "Fernwick");
    if (!own.context || pa_threaded_mainloop_start(own.loop) < 0)
        return std::unexpected("không tạo được kết nối âm thanh");
    // Declared after link, so on a failed return the lock is released before the link's destructor
    // takes it and stops the loop.
    Locked locked(own.loop);
    pa_context_set_state_callback(own.context, signal_loop, &own);
    // The flag keeps the library from starting a server when none is running; the null server name
    // selects the default one.
    if (pa_context_connect(own.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(own.last_error());
    auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    // The timer takes an absolute time on the library's clock: a limit of 3 s adds 3,000,000
    // microseconds to now. Without it a server that never answers would keep the wait below
    // asleep.
    pa_time_event* timer = pa_context_rttime_new(own.context, pa_rtclock_now() + micros, on_connect_time, &own);
    for (;;) {
        auto now = pa_context_get_state(own.context);
        // Tested before the timeout, so a connection that became ready at the last moment still
        // counts.
        if (now == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(now) || own.timed_out) {
            // A timeout leaves no error in the context, so its text is made from the library's
            // timeout code.
            std::string error = own.timed_out ? std::string(pa_strerror(PA_ERR_TIMEOUT)) : own.last_error();
            if (timer)
                pa_threaded_mainloop_get_api(own.loop)->time_free(timer);
            return std::unexpected(error);
        }
        pa_threaded_mainloop_wait(own.loop);
    }
    // Freed while the lock is held, so it cannot fire into State after the connection stands.
    if (timer)
        pa_threaded_mainloop_get_api(own.loop)->time_free(timer);
    return link;
}

// A failed context does not recover and nothing here reconnects, so false after a successful
// connect means that a new link is needed.
bool PulseLink::connected()
{
    Locked locked(state_->loop);
    return pa_context_get_state(state_->context) == PA_CONTEXT_READY;
}

// The callback runs once per sink and a last time with a non-zero end, which wakes the waiter. The
// query can live on this stack because await_operation stays until the operation has ended or the
// context has failed.
std::expected<std::vector<PulseSink>, std::string> PulseLink::sinks()
{
    struct Query {
        State* state;
        std::vector<PulseSink> found;
    } query { state_.get(), {} };
    Locked locked(state_->loop);
    auto done = state_->await_operation([&] {
        return pa_context_get_sink_info_list(
            state_->context,
            [](pa_context*, const pa_sink_info* info, int end, void* data) {
                auto* query = static_cast<Query*>(data);
                if (end == 0 && info)
                    query->found.push_back(sink_of(*info));
                else
                    pa_threaded_mainloop_signal(query->state->loop, 0);
            },
            &query);
    });
    if (!done)
        return std::unexpected(done.error());
    return query.found;
}

namespace {

struct OneSink {
    PulseLink::State* state;
    std::optional<PulseSink> found;
};

// Shared by the lookups by index and by name. An unknown sink brings only the end call, so found
// stays empty.
void take_one_sink(pa_context*, const pa_sink_info* info, int end, void* data)
{
    auto* query = static_cast<OneSink*>(data);
    if (end == 0 && info)
        query->found = sink_of(*info);
    else
        pa_threaded_mainloop_signal(query->state->loop, 0);
}

}

std::expected<PulseSink, std::string> PulseLink::sink(std::uint32_t index)
{
    OneSink query { state_.get(), {} };
    Locked locked(state_->loop);
    auto done = state_->await_operation([&] { return pa_context_get_sink_info_by_index(state_->context, index, take_one_sink, &query); });
    if (!done)
        return std::unexpected(done.error());
    // The query can complete without having delivered a sink, so an empty result is turned into
    // the error for a missing entity.
    if (!query.found)
        return std::unexpected(std::string(pa_strerror(PA_ERR_NOENTITY)));
    return *query.found;
}

// Asks for the server's default name first, then for the sink of that name. The waits release the
// lock, so the default may change between the two steps.
std::expected<std::optional<PulseSink>, std::string> PulseLink::default_sink()
{
    struct Server {
        State* state;
        std::string name;
    } server { state_.get(), {} };
    Locked locked(state_->loop);
    auto asked = state_->await_operation([&] {
        return pa_context_get_server_info(
            state_->context,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* server = static_cast<Server*>(data);
                if (info && info->default_sink_name)
                    server->name = info->default_sink_name;
                pa_threaded_mainloop_signal(server->state->loop, 0);
            },
            &server);
    });
    if (!asked)
        return std::unexpected(asked.error());
    // No default is a valid answer and not an error, so callers must check the optional as well as
    // the expected.
    if (server.name.empty())
        return std::optional<PulseSink> {};
    OneSink query { state_.get(), {} };
    auto done = state_->await_operation(
        [&] { return pa_context_get_sink_info_by_name(state_->context, server.name.c_str(), take_one_sink, &query); });
    // A default name that no sink carries any more means there is no default.
    if (!done && pa_context_errno(state_->context) != PA_ERR_NOENTITY)
        return std::unexpected(done.error());
    return query.found;
}

std::expected<std::vector<PulsePlayback>, std::string> PulseLink::playbacks()
{
    struct Query {
        State* state;
        std::vector<PulsePlayback> found;
    } query { state_.get(), {} };
    Locked locked(state_->loop);
    auto done = state_->await_operation([&] {
        return pa_context_get_sink_input_info_list(
            state_->context,
            [](pa_context*, const pa_sink_input_info* info, int end, void* data) {
                auto* query = static_cast<Query*>(data);
                if (end == 0 && info)
                    query->found.push_back({ info->index, info->sink, process_of(info->proplist) });
                else
                    pa_threaded_mainloop_signal(query->state->loop, 0);
            },
            &query);
    });
    if (!done)
        return std::unexpected(done.error());
    return query.found;
}

// May be called again to replace the function; the lock keeps the loop's thread from running the
// old one during the exchange.
void PulseLink::watch_playbacks(std::function<void()> changed)
{
    Locked locked(state_->loop);
    state_->playbacks_changed = std::move(changed);
    pa_context_set_subscribe_callback(state_->context, on_subscription, state_.get());
    // Nobody waits for the reply. The unref gives up only this reference, and the request still
    // goes out.
    if (auto* operation = pa_context_subscribe(state_->context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
        pa_operation_unref(operation);
}

// Blocks until the stream is ready or has failed. A request turned down at once gives refused; a
// stream that fails while it is being set up gives ended.
std::expected<std::unique_ptr<PulseRecording>, std::pair<PulseRecordError, std::string>>
PulseLink::record(const PulseRecordRequest& wanted, PulseData on_data, PulseFailure on_failure)
{
    auto own = std::make_unique<PulseRecording::Stream>();
    own->loop = state_->loop;
    pa_sample_spec sample { native_format(wanted.format), wanted.rate, wanted.channels };
    // Turns away values such as 0 channels or a rate of 0 before they are used to size the buffer.
    if (!pa_sample_spec_valid(&sample))
        return std::unexpected(std::pair { PulseRecordError::refused, std::string(pa_strerror(PA_ERR_INVALID)) });
    Locked locked(state_->loop);
    own->stream = pa_stream_new(state_->context, "Fernwick", &sample, nullptr);
    if (!own->stream)
        return std::unexpected(std::pair { PulseRecordError::refused, state_->last_error() });
    // Must come before the connect call, which sends the choice of a single playing stream along.
    if (wanted.playback)
        pa_stream_set_monitor_stream(own->stream, *wanted.playback);
    pa_stream_set_state_callback(own->stream, on_stream_state, own.get());
    pa_stream_set_read_callback(own->stream, on_stream_read, own.get());
    pa_buffer_attr attributes {};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // Small fragments keep the sound close behind the picture.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample));
    if (pa_stream_connect_record(own->stream, wanted.source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
        std::string error = state_->last_error();
        // The callbacks hold a pointer to own, which is freed on return, so they are detached
        // before the stream is released.
        pa_stream_set_state_callback(own->stream, nullptr, nullptr);
        pa_stream_set_read_callback(own->stream, nullptr, nullptr);
        pa_stream_unref(own->stream);
        return std::unexpected(std::pair { PulseRecordError::refused, error });
    }
    for (;;) {
        auto now = pa_stream_get_state(own->stream);
        if (now == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(now)) {
            std::string error = state_->last_error();
            pa_stream_set_state_callback(own->stream, nullptr, nullptr);
            pa_stream_set_read_callback(own->stream, nullptr, nullptr);
            pa_stream_unref(own->stream);
            return std::unexpected(std::pair { PulseRecordError::ended, error });
        }
        pa_threaded_mainloop_wait(state_->loop);
    }
    // Failures before this point were answered to the caller; later ones go to it.
    own->on_data = std::move(on_data);
    own->on_failure = std::move(on_failure);
    // The lock is held until the return, so no bytes are delivered before the recording object
    // exists.
    return std::make_unique<PulseRecording>(*state_, std::move(own));
}

PulseRecording::PulseRecording(PulseLink::State& link, std::unique_ptr<Stream> stream)
    : link_(link)
    , stream_(std::move(stream))
{
}

PulseRecording::~PulseRecording()
{
    // Waits for a running callback to finish, so neither function is called once the destructor is
    // done.
    Locked locked(link_.loop);
    pa_stream_set_state_callback(stream_->stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream_->stream, nullptr, nullptr);
    // A stream that has already failed or ended cannot be disconnected and needs only the unref.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_->stream)))
        pa_stream_disconnect(stream_->stream);
    pa_stream_unref(stream_->stream);
}
