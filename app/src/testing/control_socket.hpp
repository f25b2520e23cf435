#pragma once
// Test builds only: a socket (0600, in the private instance folder) through
// which end-to-end tests drive the running program. One JSON request per line:
//   {"op":"eval","script":"…"}       runs the text as the body of an async
//                                    function in the main page; {"ok","value"}
//                                    with the result as JSON text
//   {"op":"window"}                  the main window's state
//   {"op":"emit","event","payload"}  sends an event to the main page
//   {"op":"settings","key","value"}  one settings writer's steps; answers the
//                                    wall-clock ms at which the change was marked
//   {"op":"events"}                  the events sent to the page so far [{event,payload,at}]
//   {"op":"dialog","answer"?}         the open message dialog {open,title,text,
//                                    warning}; a boolean answer confirms or refuses it
#include "shell/app.hpp"

void start_test_control(App& app);
