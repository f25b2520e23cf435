/*
 * Moves the work to the heap for the default GLib context, which runs it once and then frees it.
 */
#include "shell/run_on_main.hpp"

namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data)
{
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_job(gpointer data)
{
    delete static_cast<Job*>(data);
}

}

void post_to_main(std::move_only_function<void()> work)
{
    auto* job = new Job(std::move(work));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, job, drop_job);
}
