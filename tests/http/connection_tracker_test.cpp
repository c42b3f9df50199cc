#include "http/server/connection_tracker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "http/wire/coarse_clock.hpp"

namespace vantrel::http {
namespace {

using std::chrono::seconds;

struct SweepCase {
  ConnectionPhase phase;
  ConnectionLimits limits;
  bool draining;
  seconds elapsed;
  bool ended;
};

class ConnectionTrackerSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ConnectionTrackerSweep, EndsWhatOutstaysItsPhasesLimit) {
  const SweepCase& c = GetParam();
  boost::asio::io_context loop;
  boost::asio::ip::tcp::socket socket(loop);
  socket.open(boost::asio::ip::tcp::v4());
  ConnectionTracker tracker(c.limits);
  TrackedConnection tracked(socket);
  tracker.add(tracked);
  tracked.enter(c.phase);
  if (c.draining) tracker.beginDrain();
  // A tick of the coarse clock beyond, so that "elapsed" is passed for sure.
  const auto now = coarseSteadyNow() + c.elapsed + std::chrono::milliseconds(50);
  EXPECT_EQ(tracker.sweep(now), c.ended ? 1u : 0u);
}

constexpr ConnectionLimits kLimits{.head = seconds(60), .idle = seconds(300)};
constexpr ConnectionLimits kNone{};

INSTANTIATE_TEST_SUITE_P(
    Phases, ConnectionTrackerSweep,
    ::testing::Values(SweepCase{ConnectionPhase::fresh, kLimits, false, seconds(59), false},
                      SweepCase{ConnectionPhase::fresh, kLimits, false, seconds(60), true},
                      SweepCase{ConnectionPhase::head, kLimits, false, seconds(60), true},
                      SweepCase{ConnectionPhase::head, kLimits, true, seconds(30), false},
                      SweepCase{ConnectionPhase::idle, kLimits, false, seconds(299), false},
                      SweepCase{ConnectionPhase::idle, kLimits, false, seconds(300), true},
                      SweepCase{ConnectionPhase::busy, kLimits, false, seconds(100000), false},
                      SweepCase{ConnectionPhase::busy, kLimits, true, seconds(100000), false},
                      SweepCase{ConnectionPhase::closing, kLimits, false, seconds(60), true},
                      SweepCase{ConnectionPhase::closing, kLimits, false, seconds(1), false},
                      // A drain lets a caller linger a second at most.
                      SweepCase{ConnectionPhase::closing, kLimits, true, seconds(1), true},
                      SweepCase{ConnectionPhase::fresh, kLimits, true, seconds(1), true},
                      SweepCase{ConnectionPhase::closing, kNone, true, seconds(1), true},
                      // Without limits nothing ends, but for the drain's.
                      SweepCase{ConnectionPhase::head, kNone, false, seconds(100000), false},
                      SweepCase{ConnectionPhase::idle, kNone, false, seconds(100000), false},
                      SweepCase{ConnectionPhase::closing, kNone, false, seconds(100000), false}));

TEST(ConnectionTracker, TheDrainEndsIdleConnectionsAndTheCutCountsRequests) {
  boost::asio::io_context loop;
  const std::vector<ConnectionPhase> phases{ConnectionPhase::fresh, ConnectionPhase::idle,
                                            ConnectionPhase::head,  ConnectionPhase::busy,
                                            ConnectionPhase::busy,  ConnectionPhase::closing};
  std::vector<boost::asio::ip::tcp::socket> sockets;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    sockets.emplace_back(loop).open(boost::asio::ip::tcp::v4());
  }
  std::vector<std::unique_ptr<TrackedConnection>> tracked;
  ConnectionTracker tracker(kNone);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    tracked.push_back(std::make_unique<TrackedConnection>(sockets[i]));
    tracker.add(*tracked.back());
    tracked.back()->enter(phases[i]);
  }
  EXPECT_FALSE(tracker.draining());
  tracker.beginDrain();
  EXPECT_TRUE(tracker.draining());
  EXPECT_EQ(tracker.cutAll(), 3u);  // the head arriving and the two being served
  // A connection that ended leaves the tracker by itself.
  tracked.erase(tracked.begin() + 2);
  EXPECT_EQ(tracker.cutAll(), 2u);
}

}  // namespace
}  // namespace vantrel::http
