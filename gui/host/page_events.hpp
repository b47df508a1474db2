#pragma once

// The names of the events the host sends the page (page_events::kConnectionStatus, ...), written
// from the protocol's declaration (gui/protocol/page_protocol.json); the page listens for the
// same names. "recording-status" comes only with --record. The events of one feed
// ("depth-update", "trade-update", "venue-coverage", "tape-ended") are dropped unless that feed
// is still the one shown when they are delivered.
#include "page_protocol.hpp"
