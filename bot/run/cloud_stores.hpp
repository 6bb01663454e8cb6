#pragma once
// The cloud stores of the records library behind the bot's cloud ports.
#include "bot/core/cloud_ports.hpp"

namespace tarvelo {

// The end of a cloud run (every drain, the session's close, the orphan rows'
// close and the connections' close together): its real seconds, well inside a
// container's stop time, and how long it still lasts after a Ctrl+C during it.
struct CloudEndTimes {
  double seconds = 40.0;
  double after_interrupt = 3.0;
};

// Factories over the cloud database: the robot's configuration, its session
// row and its operation rows. The connection setting is the stores' own
// (TARVELO_DB_URL, .env, DB_* variables, section CLOUD).
CloudFactories database_cloud_factories(CloudEndTimes end = {});

// How long an order's frame waits for its row, in the process clock's seconds
// (2 in production). A session on a scaled clock gives its database, which
// answers in real time, the real time it needs.
void set_row_before_frame_for_tests(double seconds);

}  // namespace tarvelo
