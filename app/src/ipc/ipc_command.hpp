#pragma once
// The program's one command, "ipc": each call becomes its own task.
#include "shell/app.hpp"

// Takes calls named "ipc" (and starts their task); declines every other name.
bool handle_invoke(InvokeCall& call);
