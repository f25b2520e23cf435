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
//   {"op":"close"}                   asks the main window to close, as its
//                                    close button does
//   {"op":"dialogs"}                 the open message and save dialogs
//   {"op":"answer","kind":"message","button"[,"text"]}  presses a button (no
//                                    button: closes the dialog)
//   {"op":"answer","kind":"save","path"}  saves there (no path: cancels)
//   {"op":"clipboard"}               the clipboard's text
//   {"op":"spawn","argv"[,"output"]} starts a helper program the way the
//                                    speech servers are started; its pid
#include "shell/app.hpp"

void start_test_control(App& app);
