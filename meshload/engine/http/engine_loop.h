// The engine whose thread is running: its event loop and its application
// (both null on a thread that is no engine).
#pragma once

struct event_base;

namespace p2p {
class Application;
}

namespace p2p::http {

event_base* currentLoop();
p2p::Application* currentApp();

}  // namespace p2p::http
