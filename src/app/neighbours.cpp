#include "app/neighbours.h"

#include <mutex>

#include "app/app.h"

namespace deck::app {

namespace {

std::mutex g_mu;
Neighbours g_neighbours;

}  // namespace

Neighbours GetNeighbours() {
  std::lock_guard lock(g_mu);
  return g_neighbours;
}

void SetNeighbours(Neighbours n) {
  std::lock_guard lock(g_mu);
  g_neighbours = std::move(n);
}

Context AppContext(std::chrono::milliseconds limit) {
  App* app = ActiveApp();
  Context base = app ? Context(app->StopToken()) : Context();
  return base.WithTimeout(limit);
}

}  // namespace deck::app
