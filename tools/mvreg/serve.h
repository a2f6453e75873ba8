// serve.h - `mvreg --serve`: this root's hive for another machine's registry calls.
#ifndef MERVANE_TOOLS_MVREG_SERVE_H
#define MERVANE_TOOLS_MVREG_SERVE_H

// Serves the frames of platform/registry_wire.h on fds in and out until the
// peer closes (0) or sends a frame that is out of bounds or unreadable (1).
int ServeRegistry(int in, int out);

#endif
