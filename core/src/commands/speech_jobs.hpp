#pragma once
// Speech asked for by the line's script (say) and by the test method core.speak:
// the synthesis runs as a task, and its outcome comes back to the line as a job.
#include "base/json.hpp"

#include <cstdint>
#include <string>

struct LineEngine;

// When the answer's ok is true: the text joins the recent speech texts and the pages get tts.play.
void announce_speech(LineEngine& engine, const std::string& text, const Json& answer);
void job_tts_play(LineEngine& engine, const std::string& text, const Json& answer);
// Announces, then resolves the script's promise with the answer in every case.
void job_say_done(LineEngine& engine, const std::string& text, const Json& answer, std::uint64_t request_id);
void job_say_off(LineEngine& engine, std::uint64_t request_id);
