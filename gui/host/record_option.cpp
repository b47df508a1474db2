/*
 * When a recording is asked for, leaves the state with either an open recorder or the reason there
 * is none.
 */
#include "record_option.hpp"

#include "logging/logging.hpp"
#include "page_events.hpp"

namespace ostrel::gui {

void open_recording(const AppHandle& app, AppState& state) {
  if (!state.args.record) return;
  auto recorder = record::Recorder::open(*state.args.record);
  if (!recorder) {
    logging::gui().error("{}; the viewer goes on without recording", recorder.error());
    // The window says so too, from its first state on.
    state.recording_refused =
        record::RecorderStatus{*state.args.record, false, 0, recorder.error()};
    return;
  }
  logging::gui().info("Recording every gateway frame to {}", *state.args.record);
  (*recorder)->set_listener(
      [app](const record::RecorderStatus& status) { app.emit(std::string(page_events::kRecordingStatus), to_json(status)); });
  // Stored only once the listener is set, so a recorder found in the state already reports its
  // changes to the page.
  state.recorder = std::move(*recorder);
}

}  // namespace ostrel::gui
