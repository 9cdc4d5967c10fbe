/*
 * Answers the event loop and application held in p2p::kEngine and p2p::kApp.
 */
#include "http/engine_loop.h"

#include "Application.h"

namespace p2p::http {

event_base* currentLoop() {
  return p2p::kEngine;
}
p2p::Application* currentApp() {
  return p2p::kApp;
}

}  // namespace p2p::http
