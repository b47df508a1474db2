#pragma once

namespace ostrel::gui {

// The whole life of the program: start-up, the window, the GTK loop. Returns the exit status;
// fatal start-up errors end the process on the spot.
int run(int argc, char** argv);

}  // namespace ostrel::gui
