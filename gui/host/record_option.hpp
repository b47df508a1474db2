#pragma once

#include "app_state.hpp"

namespace ostrel::gui {

// With --record: opens the recording into state.recorder and tells the page of each change of
// its state ("recording-status"). A path that cannot be written is an ERROR, kept with its reason
// for the page, and the viewer goes on without recording. Runs before any task.
void open_recording(const AppHandle& app, AppState& state);

}  // namespace ostrel::gui
