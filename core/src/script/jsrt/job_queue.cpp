// The engine's promise jobs, kept in our own queue so that the line loop decides
// when they run and the watchdog times them.
#include "script/jsrt/engine.hpp"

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
        jobs.push_back(std::make_unique<JS::PersistentRootedObject>(cx, job));
        return true;
    } catch (...) {
        JS_ReportOutOfMemory(cx); // only the allocation can fail here
        return false;
    }
}

void JobQueue::runJobs(JSContext* cx)
{
    while (!jobs.empty()) {
        JS::RootedObject job(cx, *jobs.front());
        jobs.pop_front();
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
    JSContext* cx = state.cx;
    if (state.jobs.jobs.empty())
        return ScriptError::Cut::none;
    Entry entry(state); // one span for the watchdog, so an endless chain of jobs is broken too
    while (!state.jobs.jobs.empty()) {
        JS::RootedObject job(cx, *state.jobs.jobs.front());
        state.jobs.jobs.pop_front();
        JS::RootedValue result(cx);
        if (JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &result))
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

} // namespace jsrt
