// The application's start: the services in their fixed order, the frame over
// GTK and WebKitGTK, the event loop and the shutdown. Only the executable links
// it; every other part of the application is tested without a window system.
#pragma once

namespace corvanta {

// Process entry: builds and runs the application; returns the exit status.
int run(int argc, char** argv);

}  // namespace corvanta
