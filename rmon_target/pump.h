// rmon-target's one loop: moves bytes between its port and a responder in real time, waiting
// in ppoll() for the host's bytes, room in the port or the responder's next due time, until
// SIGINT or SIGTERM or the responder is finished.
#pragma once

#include "rmon_target/responder.h"
#include "rmon_target/target_port.h"

// Serves responder on port (catching SIGINT and SIGTERM, ignoring SIGPIPE) until a stop
// signal, the responder's end, or a hang-up it ends with.
void pump(TargetPort &port, Responder &responder);

// Microseconds on the monotonic clock.
uint64_t now_us();
