#pragma once
// The error report the front-end's troubleshooting page saves: the core's
// state, its lines (secrets masked), the game windows and the frame preset.
#include "base/bug_report.hpp"
#include "ipc/dispatch.hpp"

#include <filesystem>

// {ok, path} (path null when the dialog was cancelled) or {ok: false, error}
boost::asio::awaitable<ChannelResult> help_export_channel(ChannelCall& call);

// The report with this machine's facts, the sections and the end of the log.
std::string build_bug_report(const std::vector<ReportSection>& sections, std::string_view version);
// The secrets of this installation that no report may carry: the Euler keys
// from every place they may be kept, and the view key.
std::vector<std::string> known_key_texts();
// Creates or empties the file and writes the bytes; the system's text on failure.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes);
