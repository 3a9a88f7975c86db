// lumetra serve: the browser view of a running (or recorded) simulation.
//
// The bridge holds one connection to each simulator port. On the event port
// it acknowledges every event itself, after folding it into a NetworkView;
// a pause stops the acknowledgements, which holds the simulation, and a step
// lets one more event through. Commands from the page go over the command
// port through the same operations as lumetra's subcommands. With a
// recording instead of a simulator (--replay) the events come from the file,
// played at any speed, and the page can jump to any time.
//
// The HTTP server listens on 127.0.0.1 only. It serves the page's files, the
// state as JSON (/api/state), a stream of updates as Server-Sent Events
// (/api/stream: a full state first, then at most 20 updates a second with
// what changed, so the page keeps up whatever the simulator's speed) and
// takes commands as JSON (POST /api/command). Requests must name the
// bridge's own address in their Host header, and commands must come as JSON
// from the page's own origin, so other web sites the browser visits cannot
// drive the simulation. Unless it is started without one, the bridge draws a
// random token at every start and prints the page's address with it; every
// request needs it, as the cookie the first page load sets or as a bearer
// token, so other users of the machine cannot drive the simulation either.
// The streams have workers of their own, apart from those of the page and
// the commands, and no request holds a worker before it has fully arrived.
#pragma once

#include <string>

#include "platform/pc/frontend/GuiMsg.h"

namespace lumetra {

struct ServeOptions {
  int http_port = 8080;
  int command_port = VARNEL_COMMAND_PORT_DEFAULT;
  int event_port = VARNEL_EVENT_PORT_DEFAULT;
  std::string topology;   // connectivity file to draw, or ""
  std::string positions;  // positions file, or ""
  std::string replay;     // recording to show instead of a simulator, or ""
  std::string web_dir;    // the page's files
  bool token = true;      // the page and the API need the token printed at the start
};

// Serves until SIGINT or SIGTERM (which the caller has blocked in every
// thread); returns the exit status. Errors before serving begins (a file
// that cannot be read, a port that is taken) are lumetra::Error.
int serve(const ServeOptions& options);

}  // namespace lumetra
