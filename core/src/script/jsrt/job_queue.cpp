// The engine's promise jobs, kept in our own queue so that the line loop decides
// when they run and the watchdog times them.
#include "script/jsrt/engine.hpp"

#include <utility>

namespace jsrt {

// While the debugger machinery runs a nested event loop, the waiting jobs step aside.
class JobQueue::Saved final : public SavedJobQueue {
public:
    explicit Saved(JobQueue& owner)
        : owner_(owner)
        , jobs_(std::move(owner.jobs))
    {
        owner.jobs.clear();
    }
    ~Saved() override { owner_.jobs = std::move(jobs_); }

private:
    JobQueue& owner_;
    Jobs jobs_;
};

JSObject* JobQueue::getIncumbentGlobal(JSContext* cx)
{
    return JS::CurrentGlobalOrNull(cx);
}

bool JobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject, JS::HandleObject)
{
    try {
        jobs.push_back({ state_of(cx).load, std::make_unique<JS::PersistentRootedObject>(cx, job) });
        return true;
    } catch (...) {
        JS_ReportOutOfMemory(cx); // only the allocation can fail here
        return false;
    }
}

namespace {

// A job runs as the load that queued it, so that what it queues and arms in turn is
// that load's too.
class RunAs {
public:
    RunAs(Machine::State& state, std::uint64_t load)
        : state_(state)
        , before_(std::exchange(state.load, load))
    {
    }
    ~RunAs() { state_.load = before_; }
    RunAs(const RunAs&) = delete;
    RunAs& operator=(const RunAs&) = delete;

private:
    Machine::State& state_;
    std::uint64_t before_;
};

} // namespace

bool run_first_job(Machine::State& state)
{
    auto queued = std::move(state.jobs.jobs.front());
    state.jobs.jobs.pop_front();
    // Nothing of a load runs once it has ended, not even what it queued before.
    if (state.load_ended(queued.load))
        return true;
    JSContext* cx = state.cx;
    JS::RootedObject job(cx, *queued.function);
    RunAs as(state, queued.load);
    JS::RootedValue result(cx);
    return JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &result);
}

void JobQueue::runJobs(JSContext* cx)
{
    auto& state = state_of(cx);
    while (!jobs.empty()) {
        auto queued = std::move(jobs.front());
        jobs.pop_front();
        if (state.load_ended(queued.load))
            continue;
        JS::RootedObject job(cx, *queued.function);
        RunAs as(state, queued.load);
        JS::RootedValue result(cx);
        JSAutoRealm realm(cx, job);
        if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &result))
            JS_ClearPendingException(cx);
    }
}

bool JobQueue::empty() const
{
    return jobs.empty();
}

js::UniquePtr<JS::JobQueue::SavedJobQueue> JobQueue::saveJobQueue(JSContext* cx)
{
    auto saved = js::MakeUnique<Saved>(*this);
    if (!saved)
        JS_ReportOutOfMemory(cx);
    return saved;
}

bool Machine::has_pending_jobs() const
{
    return !state_->jobs.jobs.empty();
}

ScriptError::Cut Machine::drain_jobs(const std::function<void(const ScriptError&)>& on_failure)
{
    auto& state = *state_;
    if (state.jobs.jobs.empty())
        return ScriptError::Cut::none;
    Entry entry(state); // one span for the watchdog, so an endless chain of jobs is broken too
    while (!state.jobs.jobs.empty()) {
        if (run_first_job(state))
            continue;
        auto error = take_error(state);
        if (error.cut != ScriptError::Cut::none) {
            state.jobs.jobs.clear();
            return error.cut;
        }
        if (on_failure) {
            try {
                on_failure(error);
            } catch (...) {
                log_current_fault("Lỗi khi báo một việc JS chạy nền hỏng");
            }
        }
    }
    return ScriptError::Cut::none;
}

std::uint64_t Machine::load() const
{
    return state_->load;
}

std::uint64_t Machine::enter_load(std::uint64_t load)
{
    return std::exchange(state_->load, load);
}

void Machine::set_live_loads(std::uint64_t running, std::uint64_t staged)
{
    auto& state = *state_;
    state.live_loads = { running, staged };
    // Dropped now rather than when their turn comes, so that what they hold goes with the load.
    std::erase_if(state.jobs.jobs, [&](const JobQueue::Job& job) { return state.load_ended(job.load); });
}

} // namespace jsrt
