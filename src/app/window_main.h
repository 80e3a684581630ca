#pragma once
// The window front-end's entry: the page in a Qt WebEngine window around one Session.

namespace orvane {

// Runs the window until it closes; ends the process itself once the GUI loop is over. Returns
// only when the command line ends the run before the window opens (its exit status).
int window_main(int argc, char** argv);

}  // namespace orvane
