#pragma once
// Every way the core reaches into a line's script: module evaluation and the
// functions of the global __host. Texts and numbers go in, texts, numbers and
// booleans come out; a failure is the script error as text. Line thread only.
#include "base/json.hpp"
#include "script/jsrt/jsrt.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct LineEngine;

std::expected<bool, std::string> call_host_run_pending(LineEngine& engine);
std::expected<void, std::string> call_host_set_cfg(LineEngine& engine, const std::string& values_json);
// `which` is "resolve" or "reject".
std::expected<void, std::string> call_host_resolve_or_reject(LineEngine& engine, std::string_view which, double request_id, const std::string& text);
// "unstage", "unload", "resetState".
std::expected<void, std::string> call_host_action(LineEngine& engine, std::string_view name);

// Any function of __host, for the calls that have no routine of their own (stage, commit, swap, fire).
std::expected<jsrt::Value, std::string> call_host(LineEngine& engine, std::string_view function, std::span<const jsrt::CallArg> args);

std::expected<jsrt::Held, std::string> eval_module(LineEngine& engine, std::string_view name, std::string_view source);
